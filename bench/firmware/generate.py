"""Generates and builds the benchmark firmware: C sources with tens of
thousands of functions and objects over a few hundred static archives, linked
by GNU ld for a Cortex-M into an ELF image and its map.

    python bench/firmware/generate.py [OUT_DIR]     (default build/bench-firmware)
    python bench/firmware/generate.py --debug [OUT_DIR]   (with -g; default build/bench-firmware-g)

Needs gcc-arm-none-eabi and binutils-arm-none-eabi.  Deterministic: the same
sources and the same image every time.  Not run in CI.
"""

from __future__ import annotations

import os
import random
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ARCHIVES = 300
FILES_PER_ARCHIVE = 4
FUNCTIONS_PER_FILE = 50
OBJECTS_PER_FILE = 35
CPU = ["-mcpu=cortex-m4", "-mthumb", "-mfloat-abi=hard", "-mfpu=fpv4-sp-d16"]
CFLAGS = CPU + ["-O1", "-ffunction-sections", "-fdata-sections", "-fcommon", "-fno-inline"]
ROOT = Path(__file__).resolve().parents[2]

LINKER_SCRIPT = """\
ENTRY(Reset_Handler)
MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64M
  RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 16M
}
SECTIONS
{
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
  .text : { *(.text*) *(.rodata*) } > FLASH
  .ARM.exidx : { *(.ARM.exidx*) } > FLASH
  .data : { *(.data*) } > RAM AT> FLASH
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM
}
"""


def source(archive: int, file: int, rng: random.Random) -> str:
    stem = f"m{archive:03d}_{file}"
    lines = ["#include <stdint.h>", ""]
    for k in range(OBJECTS_PER_FILE):
        n = rng.randint(1, 64)
        kind = k % 4
        if kind == 0:
            values = ", ".join(str(rng.randint(0, 1000)) for _ in range(min(n, 8)))
            lines.append(f"int32_t {stem}_table{k}[{n}] = {{{values}}};")
        elif kind == 1:
            lines.append(f"uint8_t {stem}_buffer{k}[{n * 4}];")
        elif kind == 2:
            values = ", ".join(str(rng.randint(0, 60000)) for _ in range(min(n, 8)))
            lines.append(f"const uint16_t {stem}_const{k}[{n}] = {{{values}}};")
        else:
            lines.append(f"static uint32_t {stem}_state{k}[{n}];")
    lines.append("")
    for k in range(FUNCTIONS_PER_FILE):
        static = "static " if k % 5 == 4 else ""
        body = [f"    acc = acc * {rng.randint(3, 97)} + x;" for _ in range(rng.randint(1, 12))]
        if k % 4 == 3:
            body.append(f"    {stem}_state{k % OBJECTS_PER_FILE - (k % OBJECTS_PER_FILE) % 4 + 3}[x & 0] += acc;")
        lines += [f"{static}int {stem}_f{k}(int x)", "{", "    int acc = x;", *body, "    return acc;", "}", ""]
        if static:
            # Reached through a global so that it stays.
            lines += [f"int (*const {stem}_fp{k})(int) = {stem}_f{k};", ""]
    return "\n".join(lines)


def build(out: Path, debug: bool = False) -> tuple[Path, Path]:
    src = out / "src"
    obj = out / "obj"
    src.mkdir(parents=True, exist_ok=True)
    obj.mkdir(parents=True, exist_ok=True)
    rng = random.Random(12345)
    jobs = []
    for a in range(ARCHIVES):
        for f in range(FILES_PER_ARCHIVE):
            path = src / f"m{a:03d}_{f}.c"
            text = source(a, f, rng)
            if not path.exists() or path.read_text() != text:
                path.write_text(text)
            jobs.append((a, path, obj / f"m{a:03d}_{f}.o"))
    (src / "start.c").write_text(
        "void Reset_Handler(void) { for (;;) { } }\n"
        "__attribute__((section(\".isr_vector\"), used)) void (*const vectors[2])(void) = {0, Reset_Handler};\n")
    (out / "fw.ld").write_text(LINKER_SCRIPT)

    def compile_one(job):
        _a, path, target = job
        if not target.exists() or target.stat().st_mtime < path.stat().st_mtime:
            subprocess.run(["arm-none-eabi-gcc", *CFLAGS, *(["-g"] if debug else []), "-c", str(path), "-o", str(target)],
                           check=True)

    with ThreadPoolExecutor(max_workers=int(os.environ.get("JOBS", "4"))) as pool:
        list(pool.map(compile_one, jobs + [(None, src / "start.c", obj / "start.o")]))
    archives = []
    for a in range(ARCHIVES):
        lib = obj / f"libm{a:03d}.a"
        members = [str(obj / f"m{a:03d}_{f}.o") for f in range(FILES_PER_ARCHIVE)]
        lib.unlink(missing_ok=True)
        subprocess.run(["arm-none-eabi-ar", "rcsD", str(lib), *members], check=True)
        archives.append(str(lib))
    elf, map_file = out / "fw.elf", out / "fw.map"
    subprocess.run(["arm-none-eabi-gcc", *CPU, "-nostartfiles", "-nostdlib", "-T", str(out / "fw.ld"),
                    str(obj / "start.o"), "-Wl,--whole-archive", *archives, "-Wl,--no-whole-archive",
                    f"-Wl,-Map={map_file}", "-o", str(elf)], check=True)
    return elf, map_file


def main() -> int:
    args = sys.argv[1:]
    debug = "--debug" in args
    args = [a for a in args if a != "--debug"]
    out = Path(args[0]) if args else ROOT / "build" / ("bench-firmware-g" if debug else "bench-firmware")
    if shutil.which("arm-none-eabi-gcc") is None:
        print("generate: arm-none-eabi-gcc is needed (Debian: gcc-arm-none-eabi)", file=sys.stderr)
        return 2
    elf, map_file = build(out, debug)
    print(f"{elf} ({elf.stat().st_size} bytes), {map_file} ({map_file.stat().st_size} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
