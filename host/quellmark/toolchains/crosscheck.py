"""Whether two inputs describe the same link, by the address ranges of their
sections: an ELF image and its map (GNU ld, lld, and other linkers' maps
alike, since names may differ between formats but addresses may not)."""

from __future__ import annotations

from collections.abc import Iterable

Section = tuple[str, int, int]  # name, address, size


def _where(section: Section | None, side: str) -> str:
    if section is None:
        return f"not in {side}"
    return f"{section[2]} B at {section[1]:#x} in {side}"


def first_difference(image: Iterable[Section], other: Iterable[Section], *,
                     sides: tuple[str, str] = ("the image", "the map")) -> str | None:
    """None when the non-empty sections of `image` and `other` occupy the same
    address ranges; else one line on the lowest-addressed section that is in
    one and not in the other (empty sections, such as the `.glue_7` a GNU ld
    map prints, are left out, since an image drops them)."""
    mine = sorted((s for s in image if s[2] > 0), key=lambda s: (s[1], s[2]))
    theirs = sorted((s for s in other if s[2] > 0), key=lambda s: (s[1], s[2]))
    spans_mine = {(s[1], s[2]) for s in mine}
    spans_theirs = {(s[1], s[2]) for s in theirs}
    lone = [(s, 0) for s in mine if (s[1], s[2]) not in spans_theirs]
    lone += [(s, 1) for s in theirs if (s[1], s[2]) not in spans_mine]
    if not lone:
        return None
    section, side = min(lone, key=lambda item: (item[0][1], item[0][2], item[1]))
    counterpart_pool = theirs if side == 0 else mine
    # The same section on the other side: by name, else the one at that address.
    match = next((s for s in counterpart_pool if s[0] == section[0]), None) or \
        next((s for s in counterpart_pool if s[1] == section[1]), None)
    here, there = (section, match) if side == 0 else (match, section)
    return f"the first section that differs is {section[0]}: {_where(here, sides[0])}, {_where(there, sides[1])}"
