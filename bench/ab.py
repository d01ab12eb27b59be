#!/usr/bin/env python3
"""Two builds of the package against each other, end to end: `quellmark
analyze` of the same inputs with each package tree first on the path,
alternating A and B in one run, each in its own process; best of N per side,
and the spread (slowest over fastest) of each side's runs.

    cp -r .venv/lib/python3.12/site-packages/quellmark build/ab/before/   # then change, reinstall
    cp -r .venv/lib/python3.12/site-packages/quellmark build/ab/after/
    .venv/bin/python bench/ab.py build/ab/before build/ab/after --rounds 5 -- \\
        build/bench-firmware/fw.elf --map build/bench-firmware/fw.map

Arguments after `--` go to `quellmark analyze`.  Each tree is a directory
holding a `quellmark` package (the host files and the native modules).
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path


def run(tree: Path, python: str, analyze_args: list[str]) -> float:
    env = {**os.environ, "CI": "true", "PYTHONPATH": str(tree.resolve())}
    argv = [python, "-m", "quellmark", "analyze", *analyze_args]
    start = time.perf_counter()
    proc = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, check=False)
    elapsed = time.perf_counter() - start
    if proc.returncode not in (0, 1):
        raise SystemExit(f"{tree}: analyze failed with {proc.returncode}: {proc.stderr.decode()[-500:]}")
    return elapsed


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("a", type=Path)
    parser.add_argument("b", type=Path)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--python", default=sys.executable)
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:cut])
    analyze_args = argv[cut + 1:]
    for tree in (args.a, args.b):
        if not (tree / "quellmark" / "__init__.py").is_file():
            raise SystemExit(f"{tree}: no quellmark package in it")
    run(args.a, args.python, analyze_args)  # warm the page cache for both alike
    times: dict[Path, list[float]] = {args.a: [], args.b: []}
    for i in range(args.rounds):
        order = (args.a, args.b) if i % 2 == 0 else (args.b, args.a)
        for tree in order:
            times[tree].append(run(tree, args.python, analyze_args))
    for tree, ts in times.items():
        print(f"{str(tree):<30} best {min(ts):7.3f} s  median {sorted(ts)[len(ts) // 2]:7.3f} s  "
              f"spread {max(ts) / min(ts):5.2f}x  ({', '.join(f'{t:.3f}' for t in ts)})")
    best_a, best_b = min(times[args.a]), min(times[args.b])
    print(f"B over A (best): {best_b / best_a:5.3f}x")


if __name__ == "__main__":
    main()
