"""Whether two inputs describe the same link, by the address ranges they place.

Names may differ between formats but addresses may not.  Two checks:

- `first_difference` (GNU ld and lld maps, whose output sections are the
  image's sections): every non-empty allocated section of the image at the
  same address and size in the map;
- `same_link` (armlink and IAR maps, whose execution regions and placement
  groups are one or more ELF sections): the union of the non-empty ranges of
  each covers the same bytes.

A map of another link moves or resizes some range, and the first difference is named.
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


Section = tuple[str, int, int]  # name, address, size


def _where(section: Section | None, side: str) -> str:
    if section is None:
        return f"not in {side}"
    return f"{section[2]} B at {section[1]:#x} in {side}"


def first_difference(image: Iterable[Section], other: Iterable[Section], *,
                     sides: tuple[str, str] = ("the image", "the map")) -> str | None:
    """None when every non-empty section of `image` occupies the same address
    range in `other`; else one line on the lowest-addressed one that does
    not.  Empty sections (such as the `.glue_7` a GNU ld map prints) are left
    out, since an image drops them; so are sections of `other` the image does
    not hold, since a map also lists sections the image does not allocate
    (a `.stack_dummy` without the alloc flag) and cannot tell them apart."""
    mine = sorted((s for s in image if s[2] > 0), key=lambda s: (s[1], s[2]))
    theirs = [s for s in other if s[2] > 0]
    spans = {(s[1], s[2]) for s in theirs}
    section = next((s for s in mine if (s[1], s[2]) not in spans), None)
    if section is None:
        return None
    # The same section in the other input: by name, else the one at that address.
    match = next((s for s in theirs if s[0] == section[0]), None) or \
        next((s for s in theirs if s[1] == section[1]), None)
    return f"the first section that differs is {section[0]}: {_where(section, sides[0])}, {_where(match, sides[1])}"
