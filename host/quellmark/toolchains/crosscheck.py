"""Whether two inputs describe the same link, by the address ranges they place.

An ELF image and a linker map name their sections differently (an armlink
execution region is one or more ELF sections; an IAR placement group is what
the ELF holds for it), so they are compared by the bytes they cover: the
union of the non-empty allocated ranges of each must be the same.  A map of
another link moves or resizes some range, and the first difference is named.
"""

from __future__ import annotations

from collections.abc import Iterable

from quellmark.toolchains.errors import LoadError


def _union(sections: Iterable[tuple[str, int, int]]) -> list[tuple[int, int, str]]:
    spans = sorted((address, address + size, name) for name, address, size in sections if size > 0)
    out: list[tuple[int, int, str]] = []
    for start, end, name in spans:
        if out and start <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], end), out[-1][2])
        else:
            out.append((start, end, name))
    return out


def same_link(elf_sections: Iterable[tuple[str, int, int]], map_sections: Iterable[tuple[str, int, int]], *,
              map_source: str, elf_source: str, ignore: Iterable[tuple[int, int]] = ()) -> None:
    """Raises LoadError (naming the map and the first range that differs)
    unless the (name, address, size) ranges of both cover the same bytes.
    ELF sections that lie wholly inside an `ignore` range (start, end) are
    left out: bytes the map places without counting them as a section."""
    skipped = list(ignore)
    elf = _union(s for s in elf_sections
                 if not any(start <= s[1] and s[1] + s[2] <= end for start, end in skipped))
    mapped = _union(map_sections)
    for i in range(max(len(elf), len(mapped))):
        a = elf[i] if i < len(elf) else None
        b = mapped[i] if i < len(mapped) else None
        if a is not None and b is not None and a[:2] == b[:2]:
            continue
        if b is None or (a is not None and a[0] <= b[0]):
            assert a is not None
            raise LoadError(map_source, f"does not describe the link of {elf_source}: {a[2]} at {a[0]:#x} "
                                        f"({a[1] - a[0]} B, with what follows it) is not placed so in the map")
        raise LoadError(map_source, f"does not describe the link of {elf_source}: the map places {b[2]} at "
                                    f"{b[0]:#x} ({b[1] - b[0]} B, with what follows it) where the image has no such "
                                    "section")
