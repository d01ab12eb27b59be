#!/usr/bin/env python3
"""A deterministic, realistic build pair for end-to-end benchmarks: a current
build and its baseline, written as build files.

The part is an STM32H743 (its real memory map, plus an external OSPI flash
so that large images fit somewhere plausible). Symbols come from archives
and application objects compiled with -ffunction-sections/-fdata-sections,
so every function and variable has an input section of its own
(`.text.<fn>`, `.rodata.<var>`, `.bss.<var>`, ...), about one section per 25
symbols as the output of a map reader that keeps input sections. The
baseline has about 5 % of the sizes changed, and 1 % of the symbols exist
only in the current build and 1 % only in the baseline.

    python3 bench/buildpair.py N OUTDIR     # writes OUTDIR/build.json and OUTDIR/baseline.json

The output depends only on N (and the fixed seed).
"""

from __future__ import annotations

import argparse
import importlib.util
import random
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
if importlib.util.find_spec("quellmark") is None:
    sys.path.insert(0, str(ROOT / "host"))  # the pure-Python host is enough to write the files

from quellmark.buildfile import dumps_build  # noqa: E402
from quellmark.domain import MemoryRegion, MemoryRegionCategory as Cat, SectionPlacement, SymbolEntry  # noqa: E402
from quellmark.toolchains.base import NormalizedBuildModel  # noqa: E402

SEED = 20240517
GENERATOR_VERSION = 1  # bump when the output changes, so cached pairs are rebuilt

REGIONS = [
    MemoryRegion("ITCMRAM", Cat.TCM, 0x0000_0000, 64 * 1024),
    MemoryRegion("BOOTLOADER", Cat.RESERVED, 0x0800_0000, 128 * 1024),
    MemoryRegion("FLASH", Cat.FLASH, 0x0802_0000, 2048 * 1024 - 128 * 1024),
    MemoryRegion("DTCMRAM", Cat.TCM, 0x2000_0000, 128 * 1024),
    MemoryRegion("RAM_D1", Cat.RAM, 0x2400_0000, 512 * 1024),
    MemoryRegion("RAM_D2", Cat.RAM, 0x3000_0000, 288 * 1024),
    MemoryRegion("RAM_D3", Cat.RAM, 0x3800_0000, 64 * 1024),
    MemoryRegion("BKPSRAM", Cat.RETENTION, 0x3880_0000, 4 * 1024),
    MemoryRegion("OSPI_FLASH", Cat.EXTERNAL_FLASH, 0x9000_0000, 256 * 1024 * 1024),
    MemoryRegion("SDRAM", Cat.EXTERNAL_RAM, 0xC000_0000, 32 * 1024 * 1024),
    MemoryRegion("PERIPH", Cat.PERIPHERAL, 0x4000_0000, 0x2000_0000),
]

# (kind, load region, execution region, share of the symbols)
_KINDS = [
    ("text", "OSPI_FLASH", "OSPI_FLASH", 0.46),
    ("text", "FLASH", "FLASH", 0.14),
    ("rodata", "OSPI_FLASH", "OSPI_FLASH", 0.16),
    ("data", "FLASH", "RAM_D1", 0.05),
    ("bss", None, "RAM_D1", 0.08),
    ("bss", None, "SDRAM", 0.06),
    ("data", "FLASH", "DTCMRAM", 0.02),
    ("bss", None, "RAM_D2", 0.02),
    ("ramfunc", "FLASH", "ITCMRAM", 0.005),
    ("noinit", None, "BKPSRAM", 0.005),
]
_SIZES = {"text": (16, 2400), "rodata": (4, 4096), "data": (4, 512), "bss": (4, 8192), "ramfunc": (16, 600),
          "noinit": (4, 64)}

_SUBSYSTEMS = ["hal", "drivers", "net", "usb", "fs", "crypto", "gfx", "rtos", "app", "sensor", "ble", "audio",
               "dsp", "ota", "log", "shell", "json", "proto", "mcuboot", "lvgl"]
_VERBS = ["init", "deinit", "read", "write", "poll", "handle", "process", "get", "set", "update", "reset",
          "start", "stop", "encode", "decode", "send", "recv", "alloc", "free", "config", "irq", "flush"]
_NOUNS = ["buffer", "state", "ctx", "frame", "packet", "channel", "queue", "event", "timer", "block", "entry",
          "table", "desc", "cfg", "stats", "cache", "fifo", "node", "page", "sector", "lut", "crc"]
_STANDARD = [(".isr_vector", "FLASH", "FLASH", 0x298), (".ARM.exidx", "FLASH", "FLASH", 8),
             (".init_array", "FLASH", "FLASH", 16), (".fini_array", "FLASH", "FLASH", 4),
             ("._user_heap_stack", None, "DTCMRAM", 0x1600), (".boot_flags", "BOOTLOADER", "BOOTLOADER", 32)]


def _identifier(rng: random.Random, subsystem: str, module: str, i: int) -> str:
    shape = rng.random()
    if shape < 0.15:  # C++: a mangled member function
        cls = f"{module.capitalize()}{rng.choice(_NOUNS).capitalize()}"
        fn = f"{rng.choice(_VERBS)}{rng.choice(_NOUNS).capitalize()}{i}"
        return f"_ZN{len(subsystem)}{subsystem}{len(cls)}{cls}{len(fn)}{fn}Ev"
    if shape < 0.25:  # a file-local static, reused across objects
        return f"{rng.choice(_NOUNS)}_{rng.choice(_NOUNS)}"
    return f"{subsystem}_{module}_{rng.choice(_VERBS)}_{rng.choice(_NOUNS)}_{i}"


def _contributors(rng: random.Random, n: int) -> list[tuple[str | None, str]]:
    """(archive or None, object file) pairs: about one object per 60 symbols."""
    out = []
    for i in range(max(4, n // 60)):
        subsystem = _SUBSYSTEMS[i % len(_SUBSYSTEMS)]
        module = f"{rng.choice(_NOUNS)}{i // len(_SUBSYSTEMS)}"
        if subsystem == "app" or rng.random() < 0.1:
            out.append((None, f"build/src/{subsystem}/{module}.c.obj"))
        else:
            out.append((f"lib{subsystem}.a", f"{module}.o"))
    return out


def generate(n: int) -> tuple[NormalizedBuildModel, NormalizedBuildModel]:
    """The (current, baseline) pair with about `n` symbols each."""
    rng = random.Random(SEED)
    contributors = _contributors(rng, n)
    weights = [share for *_, share in _KINDS]
    n_sections = max(8, n // 25)
    sections: list[SectionPlacement] = []
    by_kind: list[list[int]] = [[] for _ in _KINDS]  # section indexes by kind
    for name, load, execution, size in _STANDARD:
        sections.append(SectionPlacement(name, size, load, execution))
    seen = {s.name for s in sections}
    for j in range(n_sections):
        k = rng.choices(range(len(_KINDS)), weights)[0]
        kind, load, execution, _ = _KINDS[k]
        subsystem = rng.choice(_SUBSYSTEMS)
        name = f".{kind}.{subsystem}_{rng.choice(_VERBS)}_{rng.choice(_NOUNS)}_{j}"
        if name in seen:
            continue
        seen.add(name)
        by_kind[k].append(len(sections))
        sections.append(SectionPlacement(name, 0, load, execution))

    def symbol(i: int) -> SymbolEntry:
        k = rng.choices(range(len(_KINDS)), weights)[0]
        kind = _KINDS[k][0]
        archive, obj = rng.choice(contributors)
        module = obj.rsplit("/", 1)[-1].split(".", 1)[0]
        subsystem = archive[3:-2] if archive else obj.split("/")[2]
        low, high = _SIZES[kind]
        size = int(rng.paretovariate(1.6) * low) if rng.random() < 0.9 else rng.randrange(low, high)
        section = sections[rng.choice(by_kind[k])].name if by_kind[k] else None
        return SymbolEntry(_identifier(rng, subsystem, module, i), min(size, 1 << 20), section, obj, archive)

    current = [symbol(i) for i in range(n)]
    only_base = [symbol(n + i) for i in range(n // 100)]
    drop = set(rng.sample(range(n), n // 100))  # added since the baseline
    base_symbols = []
    for i, sym in enumerate(current):
        if i in drop:
            continue
        if rng.random() < 0.05:
            sym = SymbolEntry(sym.name, max(0, sym.size + rng.choice([-1, 1]) * rng.randrange(1, 256)),
                              sym.section, sym.object_file, sym.archive)
        base_symbols.append(sym)
    for sym in only_base:
        base_symbols.insert(rng.randrange(len(base_symbols) + 1), sym)

    def with_section_sizes(symbols: list[SymbolEntry]) -> list[SectionPlacement]:
        sizes: dict[str, int] = {}
        for sym in symbols:
            if sym.section:
                sizes[sym.section] = sizes.get(sym.section, 0) + sym.size
        return [SectionPlacement(s.name, s.size + sizes.get(s.name, 0), s.load_region, s.execution_region)
                for s in sections]

    def model(symbols: list[SymbolEntry]) -> NormalizedBuildModel:
        return NormalizedBuildModel(memory_regions=list(REGIONS), sections=with_section_sizes(symbols),
                                    symbols=symbols, target_name="stm32h743-gateway",
                                    toolchain="gnu-arm-none-eabi 13.2")

    return model(current), model(base_symbols)


def write_pair(n: int, outdir: Path) -> tuple[Path, Path]:
    outdir.mkdir(parents=True, exist_ok=True)
    current, baseline = generate(n)
    paths = outdir / "build.json", outdir / "baseline.json"
    for path, model in zip(paths, (current, baseline)):
        path.write_text(dumps_build(model), encoding="utf-8")
    return paths


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("n", type=int, help="symbols per build")
    parser.add_argument("outdir", type=Path)
    args = parser.parse_args()
    for path in write_pair(args.n, args.outdir):
        print(path)


if __name__ == "__main__":
    main()
