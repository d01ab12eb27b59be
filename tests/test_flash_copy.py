"""The flash copy of initialised RAM counts only where a copy in flash exists."""

from __future__ import annotations

import pytest

from quellmark.assembler import assemble_report
from quellmark.domain import MemoryRegion, MemoryRegionCategory as C, SectionPlacement
from quellmark.toolchains.base import NormalizedBuildModel

REGIONS = [MemoryRegion("FLASH", C.FLASH, 0x0800_0000, 0x10000), MemoryRegion("QSPI", C.EXTERNAL_FLASH, 0x9000_0000, 0x10000),
           MemoryRegion("RAM", C.RAM, 0x2000_0000, 0x10000), MemoryRegion("SRAM2", C.RAM, 0x3000_0000, 0x10000)]


@pytest.mark.parametrize("load_region, has_load_image, copied", [
    ("FLASH", True, True),
    ("QSPI", True, True),
    ("SRAM2", True, False),      # loaded into RAM by a boot loader: no flash copy
    (None, True, False),         # an image outside every region
    ("FLASH", False, False),     # zero-filled: nothing to copy
    (None, False, False),
    ("FLASH", None, True),       # a build file that does not say
    ("SRAM2", None, False),      # ... but whose load region is known and not flash
    ("ELSEWHERE", None, True),   # ... or names a region the map lacks
    (None, None, True),
])
def test_flash_copy_of_initialised_ram(load_region, has_load_image, copied):
    text = SectionPlacement(".text", 1000, "FLASH", "FLASH", has_load_image=True)
    data = SectionPlacement(".data", 64, load_region, "RAM", has_load_image=has_load_image)
    model = NormalizedBuildModel(memory_regions=REGIONS, sections=[text, data])
    report = assemble_report(model)
    assert report.summary.total_ram == 64
    assert report.summary.total_flash == 1000 + (64 if copied else 0)
