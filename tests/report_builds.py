"""Builds for the report tests: a large firmware-shaped build with a baseline,
made in Python, and names that try to break out of a report."""

from __future__ import annotations

import dataclasses
import random

from quellmark.domain import MemoryRegion, MemoryRegionCategory as Cat, SectionPlacement, SymbolEntry
from quellmark.toolchains.base import NormalizedBuildModel

HOSTILE = "</script><img src=x onerror=\"document.body.setAttribute('data-pwned','1')\">"

# Names that mean something to Markdown, HTML or JavaScript.
HOSTILE_NAMES = [
    HOSTILE,
    "a|b||c",
    "tick`code`tock",
    "**bold** _em_ ~~gone~~",
    "[link](https://example.invalid) ![img](x.png)",
    "<b>&amp;</b> &lt;",
    "back\\slash\\|",
    "@someone #123 $x^2$",
    "line\nbreak\u2028sep\u2029end",
    "<!-- comment -->",
]


def large_build(symbols: int, *, seed: int = 7) -> tuple[NormalizedBuildModel, NormalizedBuildModel]:
    """A build with `symbols` symbols over 60 archives and object files, and a
    baseline in which about one symbol in ten differs."""
    rng = random.Random(seed)
    scale = max(symbols, 1000) * 100  # about the bytes the symbols take
    regions = [MemoryRegion("FLASH", Cat.FLASH, 0x0800_0000, scale), MemoryRegion("RAM", Cat.RAM, 0x2000_0000, scale),
               MemoryRegion("DTCM", Cat.TCM, 0x1000_0000, scale // 2)]
    homes = [(".text", "FLASH", "FLASH"), (".rodata", "FLASH", "FLASH"), (".data", "FLASH", "RAM"),
             (".bss", None, "RAM"), (".dtcm_bss", None, "DTCM")]
    sized = {name: 0 for name, _, _ in homes}
    entries = []
    for i in range(symbols):
        section = homes[rng.randrange(len(homes))][0]
        size = int(rng.paretovariate(1.2) * 16)
        archive = f"lib{rng.randrange(40)}.a" if rng.random() < 0.8 else None
        entries.append(SymbolEntry(f"sym_{i}_{rng.randrange(1 << 20):05x}", size, section,
                                   f"obj{rng.randrange(500)}.o", archive))
        sized[section] += size
    sections = [SectionPlacement(name, sized[name] + 64, load, execution) for name, load, execution in homes]
    model = NormalizedBuildModel(memory_regions=regions, sections=sections, symbols=entries,
                                 target_name="big-board", toolchain="gcc")
    base_symbols = []
    for symbol in entries:
        roll = rng.random()
        if roll < 0.03:
            continue  # added since the baseline
        if roll < 0.10:
            symbol = dataclasses.replace(symbol, size=max(0, symbol.size + rng.randrange(-64, 65)))
        base_symbols.append(symbol)
    base_symbols += [SymbolEntry(f"gone_{i}", 32 + i, ".text", "old.o") for i in range(symbols // 50)]
    baseline = dataclasses.replace(model, symbols=base_symbols)
    return model, baseline


def hostile_build() -> tuple[NormalizedBuildModel, NormalizedBuildModel]:
    """Symbols, sections, an archive and the target named with HOSTILE_NAMES;
    every hostile symbol grew since the baseline, and a hostile section sits in
    a reserved region (so its name is in an issue)."""
    regions = [MemoryRegion("FLASH", Cat.FLASH, 0, 4096), MemoryRegion("RAM", Cat.RAM, 0x2000_0000, 2048),
               MemoryRegion("BOOT", Cat.RESERVED, 0x1000, 256)]
    sections = [SectionPlacement(".text", 2048, "FLASH", "FLASH"), SectionPlacement(".bss", 512, None, "RAM"),
                SectionPlacement(HOSTILE, 16, "BOOT", "BOOT")]
    symbols = [SymbolEntry(name, 100 + i, ".text", f"{name}.o", HOSTILE) for i, name in enumerate(HOSTILE_NAMES)]
    symbols.append(SymbolEntry("rx_buffer", 300, ".bss", "uart.o"))
    model = NormalizedBuildModel(memory_regions=regions, sections=sections, symbols=symbols,
                                 target_name=HOSTILE, toolchain="gcc")
    baseline = dataclasses.replace(model, symbols=[
        dataclasses.replace(s, size=s.size - 50) if s.name in HOSTILE_NAMES else s for s in symbols])
    return model, baseline
