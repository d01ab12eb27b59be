"""Growth of the two placement lookups: section -> segment (the load address of
each ELF section, quellmark.toolchains.elf) and section -> region
(quellmark.toolchains.records.interpret with a regions file), at 1x and 10x
inputs, against the walks they replaced at the smaller size.

    .venv/bin/python bench/placement_bench.py

Synthetic inputs: one section per segment (as a build with as many PT_LOAD
segments as sections has), and one section per region, in shuffled order.
Nothing here is pass/fail; it prints best-of-5 seconds and the growth.
"""

from __future__ import annotations

import random
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from test_bench import best_of  # noqa: E402


def elf_inputs(n: int):
    from quellmark.toolchains.elf import ElfSection, ElfSegment

    rng = random.Random(n)
    sections = [ElfSection(i + 1, f".s{i}", 1, 2, 0x1000_0000 + 0x100 * i, 0x1000 + 0x100 * i, 0x80) for i in range(n)]
    segments = [ElfSegment(1, 4, 0x1000 + 0x100 * i, 0x1000_0000 + 0x100 * i, 0x0800_0000 + 0x100 * i, 0x80, 0x80)
                for i in range(n)]
    rng.shuffle(segments)
    return sections, segments


def segment_lookup(n: int) -> float:
    from quellmark.toolchains.elf import _Segments

    sections, segments = elf_inputs(n)

    def run():
        place = _Segments(segments)
        return [place.load_address(s) for s in sections]

    return best_of(run, 5)


def segment_walk(n: int) -> float:
    """The walk over every segment per section, as it was."""
    sections, segments = elf_inputs(n)

    def lma(section):
        end, file_end = section.addr + section.size, section.offset + section.size
        for seg in segments:
            if (seg.vaddr <= section.addr and end <= seg.vaddr + seg.memsz
                    and seg.offset <= section.offset and file_end <= seg.offset + seg.filesz):
                return seg.paddr + (section.addr - seg.vaddr)
        return section.addr

    return best_of(lambda: [lma(s) for s in sections], 3)


def region_inputs(n: int):
    from quellmark.toolchains.records import BuildRecords, RegionRecord, SectionRecord

    rng = random.Random(n)
    regions = [RegionRecord(f"bank{i}", 0x1000 * i, 0x1000) for i in range(n)]
    rng.shuffle(regions)
    sections = [SectionRecord(f".s{i}", 0x1000 * i + 0x10, 0x20, 0x1000 * i + 0x10, executable=i % 2 == 0)
                for i in range(n)]
    return BuildRecords("bench", sections), regions


def region_lookup(n: int) -> float:
    from quellmark.toolchains.records import interpret

    records, regions = region_inputs(n)
    return best_of(lambda: interpret(records, regions=regions), 5)


def region_walk(n: int) -> float:
    """The walk in origin order per address, and per region over every section, as it was."""
    records, regions = region_inputs(n)
    ordered = sorted(regions, key=lambda r: r.origin)

    def region_of(address):
        for region in ordered:
            if region.origin <= address < region.origin + region.length:
                return region
            if region.origin > address:
                break
        return None

    def run():
        for r in regions:  # the category by contents, one region at a time
            any(s.executable and region_of(s.address) is r for s in records.sections)
        return [region_of(s.address) for s in records.sections]

    return best_of(run, 1)


def main() -> None:
    rows = []
    for label, lookup, walk, sizes, walk_size in (
            ("section -> segment", segment_lookup, segment_walk, (30_000, 300_000), 3_000),
            ("section -> region", region_lookup, region_walk, (10_000, 100_000), 500)):
        small, large = (lookup(n) for n in sizes)
        rows.append(f"{label:20} {sizes[0]:>7} each: {small:6.3f} s   {sizes[1]:>7} each: {large:6.3f} s   "
                    f"growth {large / small:4.1f}x for 10x")
        before, now = walk(walk_size), lookup(walk_size)
        rows.append(f"{'':20} {walk_size:>7} each: {now:6.3f} s; the walk it replaced {before:6.3f} s "
                    f"({before / now:.0f}x)")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
