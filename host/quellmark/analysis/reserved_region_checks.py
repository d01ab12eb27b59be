"""Detectors for sections placed where they should not be."""

from __future__ import annotations

from quellmark.domain import Issue, IssueCategory, MemoryRegionCategory, Severity

_FLASH = (MemoryRegionCategory.FLASH, MemoryRegionCategory.EXTERNAL_FLASH)
_WRITABLE_PREFIXES = (".data", ".bss", ".sdata", ".sbss", ".noinit", ".stack", ".heap")


def _categories(model):
    return {region.name: region.category for region in model.memory_regions}


def detect_reserved_region_violations(model):
    """A section that loads into or runs from a reserved region."""
    categories = _categories(model)
    found = []
    for section in model.sections:
        if section.size <= 0:
            continue
        for role, region in (("execution", section.execution_region), ("load", section.load_region)):
            if region and categories.get(region) is MemoryRegionCategory.RESERVED:
                found.append(Issue(
                    id=f"reserved_region_violation:{section.name}:{region}",
                    severity=Severity.ERROR,
                    category=IssueCategory.RESERVED_REGION,
                    title=f"{section.name} placed in reserved region {region}",
                    description=f"The {role} address of {section.name} ({section.size} B) lies in {region}, "
                                "which is reserved.",
                ))
                break
    return found


def detect_suspicious_section_placement(model):
    """A section whose region the build does not map, or writable data that
    runs from flash."""
    categories = _categories(model)
    found = []
    for section in model.sections:
        if section.size <= 0:
            continue
        region = section.execution_region
        if region and region not in categories:
            found.append(Issue(
                id=f"unmapped_region:{section.name}",
                severity=Severity.WARNING,
                category=IssueCategory.PLACEMENT,
                title=f"{section.name} runs from unmapped region {region}",
                description=f"No memory region named {region} is defined for {section.name}.",
            ))
        elif region and categories[region] in _FLASH and section.name.lower().startswith(_WRITABLE_PREFIXES):
            found.append(Issue(
                id=f"unexpected_section_location:{section.name}",
                severity=Severity.WARNING,
                category=IssueCategory.PLACEMENT,
                title=f"Writable section {section.name} runs from flash",
                description=f"{section.name} ({section.size} B) executes from {region}, a flash region.",
            ))
    return found
