#!/usr/bin/env python3
"""End to end on a firmware image: `quellmark analyze fw.elf --map fw.map
--baseline base.elf --baseline-map base.map` of the bench firmware built with
-g, against the same images without their debug sections (objcopy
--strip-debug: the same link, so the map still matches), and against
`readelf -SsW fw.elf`.  Runs alternate; best of --rounds, with the spread.

    .venv/bin/python bench/attribution_e2e.py [--rounds 7]

Needs gcc-arm-none-eabi and binutils-arm-none-eabi; builds under
build/bench-firmware-g/ once.
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "firmware"))

import generate  # noqa: E402

OUT = HERE.parent / "build" / "bench-firmware-g"


def images() -> dict[str, Path]:
    paths = {}
    for name, seed in (("fw", 12345), ("base", 54321)):
        folder = OUT / name
        elf, map_file = folder / "fw.elf", folder / "fw.map"
        if not elf.exists():
            print(f"building {folder} ...", file=sys.stderr, flush=True)
            generate.build(folder, seed=seed, debug=True)
        stripped = folder / "fw-nodebug.elf"
        if not stripped.exists():
            subprocess.run(["arm-none-eabi-objcopy", "--strip-debug", str(elf), str(stripped)], check=True)
        paths[name], paths[f"{name}.map"], paths[f"{name}-nodebug"] = elf, map_file, stripped
    return paths


def run(argv: list[str]) -> float:
    start = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env={**os.environ, "CI": "true"})
    elapsed = time.perf_counter() - start
    if proc.returncode not in (0, 1):
        raise SystemExit(f"{argv[:4]} failed with {proc.returncode}: {proc.stderr.decode()}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    if shutil.which("arm-none-eabi-gcc") is None or shutil.which("readelf") is None:
        raise SystemExit("attribution_e2e: needs arm-none-eabi-gcc and readelf")
    p = images()
    quellmark = [args.python, "-m", "quellmark", "analyze", "--quiet"]
    commands = {
        "analyze with DWARF": quellmark + [str(p["fw"]), "--map", str(p["fw.map"]), "--baseline", str(p["base"]),
                                           "--baseline-map", str(p["base.map"])],
        "analyze without DWARF": quellmark + [str(p["fw-nodebug"]), "--map", str(p["fw.map"]), "--baseline",
                                              str(p["base-nodebug"]), "--baseline-map", str(p["base.map"])],
        "readelf -SsW fw.elf": ["readelf", "-SsW", str(p["fw"])],
    }
    times: dict[str, list[float]] = {name: [] for name in commands}
    for _ in range(args.rounds):
        for name, argv in commands.items():
            times[name].append(run(argv))
    best = {name: min(values) for name, values in times.items()}
    sizes = {name: p[name].stat().st_size for name in ("fw", "fw-nodebug")}
    print(f"fw.elf {sizes['fw'] / 1e6:.1f} MB with DWARF, {sizes['fw-nodebug'] / 1e6:.1f} MB without; "
          f"best of {args.rounds}, alternating")
    for name, values in times.items():
        print(f"  {name:<24} {best[name]:6.3f} s  (spread {min(values):.3f}-{max(values):.3f} s)")
    readelf = best["readelf -SsW fw.elf"]
    print(f"  with / without DWARF     {best['analyze with DWARF'] / best['analyze without DWARF']:.2f}x")
    print(f"  with DWARF / readelf     {best['analyze with DWARF'] / readelf:.2f}x")
    print(f"  without DWARF / readelf  {best['analyze without DWARF'] / readelf:.2f}x")


if __name__ == "__main__":
    main()
