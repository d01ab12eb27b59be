"""Filesystem helpers for report outputs."""

from __future__ import annotations

from collections.abc import Iterable
from pathlib import Path


def ensure_parent_dir(path) -> Path:
    """Make sure the directory that is to hold `path` exists."""
    parent = Path(path).parent
    parent.mkdir(parents=True, exist_ok=True)
    return parent


def _parts(path: str) -> tuple[list[str], str]:
    """The folders and the file name of `path` (either slash separates), the
    member of `archive.a(member.o)` kept with the archive's file name."""
    head, member = path, ""
    if path.endswith(")") and "(" in path:
        at = path.index("(")
        head, member = path[:at], path[at:]
    parts = [part for part in head.replace("\\", "/").split("/") if part and part != "."]
    if not parts:
        return [], path
    return parts[:-1], parts[-1] + member


def short_paths(paths: Iterable[str]) -> dict[str, str]:
    """How every report shows a path that lies outside the build's own
    sources: its file name, with as many parent folders as it takes to tell it
    apart from every other path given (two `libgcc.a` of different multilibs
    become `v7e-m/libgcc.a` and `v6-m/libgcc.a`; IAR's `exit.o [3]` and
    `exit.o [6]` differ by name already).  Returns path -> shown text.  Paths
    that differ only in how they are written (`./a/b.o`, `a//b.o`) show alike."""
    split = {path: _parts(path) for path in dict.fromkeys(paths)}
    by_name: dict[str, list[str]] = {}
    for path, (_folders, name) in split.items():
        by_name.setdefault(name, []).append(path)

    def suffix(path: str, depth: int) -> str:
        folders, name = split[path]
        return "/".join([*folders[max(len(folders) - depth, 0):], name])

    out = {}
    for name, group in by_name.items():
        if len(group) == 1:
            out[group[0]] = name
            continue
        counts: dict[int, dict[str, int]] = {}
        for path in group:
            depth = 0
            while True:
                if depth not in counts:
                    counts[depth] = {}
                    for other in group:
                        key = suffix(other, depth)
                        counts[depth][key] = counts[depth].get(key, 0) + 1
                if counts[depth][suffix(path, depth)] == 1 or depth >= len(split[path][0]):
                    break
                depth += 1
            out[path] = suffix(path, depth)
    return out
