"""Issues the report assembly raises beside the placement rules: regions
filled past their length, and symbols that name a section the build lacks."""

from __future__ import annotations

from collections.abc import Iterable

from quellmark import _symbol_loops
from quellmark.domain import Issue, IssueCategory, RegionUsage, SectionPlacement, Severity, SymbolEntry

NAMED_SYMBOLS = 3


def region_overflow_issues(regions: Iterable[RegionUsage]) -> list[Issue]:
    """An error for each region whose occupied bytes exceed its length. A
    region of length 0 (capacity unknown) has nothing to check."""
    issues = []
    for region in regions:
        if region.size > 0 and region.used > region.size:
            percent = 100 * region.used / region.size
            issues.append(Issue(
                id=f"region_overflow:{region.name}",
                severity=Severity.ERROR,
                category=IssueCategory.BUDGET,
                title=f"{region.name} overflows: {region.used} B used of {region.size} B ({percent:.1f}%)",
                description=(f"The sections placed in {region.name} occupy {region.used} bytes, "
                             f"{region.used - region.size} more than its length of {region.size} bytes."),
            ))
    return issues


def missing_section_issues(sections: Iterable[SectionPlacement], symbols: Iterable[SymbolEntry]) -> list[Issue]:
    """A warning for each section name that symbols give but the build does
    not list; those symbols' bytes count in neither total."""
    known = {section.name for section in sections}
    # The symbols whose section is not None and not known, by section.
    orphans: dict[str, list[SymbolEntry]] = _symbol_loops.unknown_sections(symbols, known)
    issues = []
    for section, members in orphans.items():
        count = len(members)
        named = ", ".join(symbol.name for symbol in members[:NAMED_SYMBOLS])
        more = f" and {count - NAMED_SYMBOLS} more" if count > NAMED_SYMBOLS else ""
        issues.append(Issue(
            id=f"missing_section:{section}",
            severity=Severity.WARNING,
            category=IssueCategory.PLACEMENT,
            title=f"{count} symbol{'s' if count != 1 else ''} in section {section}, which the build lacks",
            description=(f"{named}{more} ({sum(s.size for s in members)} bytes) name section {section}, "
                         "which is not among the build's sections; their bytes count in neither total."),
        ))
    return issues
