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
