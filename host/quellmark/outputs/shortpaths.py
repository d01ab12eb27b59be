"""Short names for the paths a build records (object files, archives, sources):
the file name, with as many parent folders as it takes to tell it apart from
the other paths shown beside it.

A toolchain writes paths such as
``/usr/lib/gcc/arm-none-eabi/12.2.1/../../../arm-none-eabi/lib/thumb/v7e-m+fp/hard/libc_nano.a``;
a person needs ``libc_nano.a``, or ``hard/libc_nano.a`` beside a ``soft/libc_nano.a``.
The full paths stay in the JSON report.
"""

from __future__ import annotations

import re
from collections.abc import Iterable

_SEPARATORS = re.compile(r"[\\/]+")


def _parts(path: str) -> list[str]:
    # "." and ".." say nothing about which file it is; drive letters and the
    # root give no folder name either.
    return [part for part in _SEPARATORS.split(path) if part and part not in (".", "..")]


def short_names(paths: Iterable[str]) -> dict[str, str]:
    """Each of `paths` mapped to its shortest distinguishing tail: the file
    name, then one parent folder more until no other path has the same tail.
    Paths that stay alike to their last folder (``a/x.o`` and ``./a/x.o``)
    keep their full text."""
    unique = list(dict.fromkeys(paths))
    parts = {path: _parts(path) or [path] for path in unique}
    shown: dict[str, str] = {}
    pending = unique
    depth = 1
    while pending:
        tails: dict[tuple[str, ...], list[str]] = {}
        for path in pending:
            tails.setdefault(tuple(parts[path][-depth:]), []).append(path)
        pending = []
        for tail, group in tails.items():
            if len(group) == 1:
                shown[group[0]] = "/".join(tail)
                continue
            for path in group:
                if len(parts[path]) <= depth:
                    shown[path] = path  # nothing left to tell it from the others by
                else:
                    pending.append(path)
        depth += 1
    return shown


def short_origin(archive: str | None, member: str | None, names: dict[str, str], missing: str = "-") -> str:
    """Where a symbol comes from, as a linker map writes it (``archive(member)``,
    or the object file alone), with the short names of `names`; `missing` when
    the build does not say."""
    if archive and member:
        return f"{names.get(archive, archive)}({names.get(member, member)})"
    path = archive or member
    return names.get(path, path) if path else missing
