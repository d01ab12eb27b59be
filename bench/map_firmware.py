"""Builds a large firmware for the map benchmarks: generated C with many
functions and objects spread over a few hundred static archives, linked by GNU
ld with a map (tens of MB) and by ld.lld.  Needs Debian's gcc-arm-none-eabi
and lld; not part of CI.

    .venv/bin/python bench/map_firmware.py [OUT_DIR]   (default: build/bench-firmware)

Writes fw.elf, fw.map (GNU ld) and fw-lld.map into OUT_DIR and skips the work
when they are newer than this script.
"""

from __future__ import annotations

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ARCHIVES = 300
FILES_PER_ARCHIVE = 4
ITEMS_PER_FILE = 50  # each item: a function, a const table, a data and a bss object
CPU = ["-mcpu=cortex-m4", "-mthumb"]

LINKER_SCRIPT = """
MEMORY {
  FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64M
  RAM (rwx)  : ORIGIN = 0x20000000, LENGTH = 64M
}
ENTRY(main)
SECTIONS {
  .text : { KEEP(*(.text.main)) *(.text*) *(.rodata*) } > FLASH
  .data : { *(.data*) } > RAM AT > FLASH
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM
}
"""


def source(archive: int, index: int) -> str:
    lines = ["#include <stdint.h>"]
    for i in range(ITEMS_PER_FILE):
        tag = f"a{archive:03d}_f{index}_{i:03d}"
        lines.append(f"const uint32_t table_{tag}[{4 + i % 7}] = {{{archive}, {index}, {i}}};")
        lines.append(f"uint32_t state_{tag} = {i + 1};")
        lines.append(f"uint8_t buffer_{tag}[{8 + i % 13}];")
        lines.append(f"uint32_t component_{tag}_process_measurement_and_update(uint32_t x) {{"
                     f" buffer_{tag}[x & 7] = (uint8_t)x; state_{tag} += x * {i + 3}u;"
                     f" return table_{tag}[x & 3] + state_{tag}; }}")
    return "\n".join(lines) + "\n"


def build(out: Path) -> None:
    stamp = out / "fw.map"
    if stamp.exists() and (out / "fw-lld.map").exists() and stamp.stat().st_mtime > Path(__file__).stat().st_mtime:
        return
    work = out / "work"
    jobs = []
    for a in range(ARCHIVES):
        directory = work / "components" / f"component_library_{a:03d}" / "src"
        directory.mkdir(parents=True, exist_ok=True)
        for f in range(FILES_PER_ARCHIVE):
            path = directory / f"module_{f}.c"
            path.write_text(source(a, f))
            jobs.append(path)

    def compile_one(path: Path) -> None:
        subprocess.run(["arm-none-eabi-gcc", *CPU, "-O1", "-ffunction-sections", "-fdata-sections", "-c",
                        str(path), "-o", str(path.with_suffix(".o"))], check=True)

    with ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 4)) as pool:
        list(pool.map(compile_one, jobs))
    archives = []
    for a in range(ARCHIVES):
        directory = work / "components" / f"component_library_{a:03d}"
        archive = directory / f"libcomponent_{a:03d}.a"
        archive.unlink(missing_ok=True)
        subprocess.run(["arm-none-eabi-ar", "rcs", str(archive),
                        *sorted(str(p) for p in (directory / "src").glob("*.o"))], check=True)
        archives.append(str(archive.relative_to(work)))
    (work / "main.c").write_text("int main(void) { for (;;) {} }\n")
    subprocess.run(["arm-none-eabi-gcc", *CPU, "-O1", "-ffunction-sections", "-c", "main.c", "-o", "main.o"],
                   check=True, cwd=work)
    (work / "fw.ld").write_text(LINKER_SCRIPT)
    common = ["-T", "fw.ld", "main.o", "--whole-archive", *archives, "--no-whole-archive"]
    subprocess.run(["arm-none-eabi-ld", *common, "-Map", str(out.resolve() / "fw.map"),
                    "-o", str(out.resolve() / "fw.elf")], check=True, cwd=work)
    subprocess.run(["ld.lld", *common, "--Map", str(out.resolve() / "fw-lld.map"),
                    "-o", str(out.resolve() / "fw-lld.elf")], check=True, cwd=work)


def main() -> None:
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "build" / "bench-firmware")
    out.mkdir(parents=True, exist_ok=True)
    build(out)
    for name in ("fw.elf", "fw.map", "fw-lld.map"):
        print(f"{out / name}: {(out / name).stat().st_size / 1e6:.1f} MB")


if __name__ == "__main__":
    main()
