#!/usr/bin/env python3
"""End to end: `quellmark analyze BUILD --baseline BASE` against `json.load` of
the same two files (both kept), alternated in one run, each in its own
process, timing the wall clock and reading the peak resident set size of the
process from the kernel.

    .venv/bin/python bench/e2e.py                      # 50k, 500k and 2M symbols
    .venv/bin/python bench/e2e.py 500000 --rounds 5

Build pairs come from bench/buildpair.py and are kept under build/bench-pairs/.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import buildpair  # noqa: E402

PAIRS = HERE.parent / "build" / "bench-pairs"
JSON_LOAD = ("import json, sys\n"
             "kept = []\n"
             "for path in sys.argv[1:]:\n"
             "    with open(path, 'rb') as f:\n"
             "        kept.append(json.load(f))\n")


def pair(n: int) -> tuple[Path, Path]:
    outdir = PAIRS / f"v{buildpair.GENERATOR_VERSION}-{n}"
    paths = outdir / "build.json", outdir / "baseline.json"
    if not all(p.exists() for p in paths):
        print(f"generating a {n}-symbol pair in {outdir} ...", file=sys.stderr, flush=True)
        buildpair.write_pair(n, outdir)
    return paths


def run(argv: list[str]) -> tuple[float, int]:
    """Wall time in seconds and peak RSS in bytes of one run of `argv`."""
    env = {**os.environ, "CI": "true"}
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode() if proc.stderr else ""
    if proc.returncode not in (0, 1):
        raise SystemExit(f"{argv[:3]} failed with {proc.returncode}: {err}")
    return elapsed, usage.ru_maxrss * 1024


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("sizes", nargs="*", type=int, default=[50_000, 500_000, 2_000_000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    quellmark = [args.python, "-m", "quellmark", "analyze"]
    rows = []
    for n in args.sizes:
        build, base = pair(n)
        times: dict[str, list[float]] = {"analyze": [], "json.load": []}
        peaks = {"analyze": 0, "json.load": 0}
        for _ in range(args.rounds):  # alternate, so that machine load hits both alike
            for name, argv in (("analyze", quellmark + [str(build), "--baseline", str(base)]),
                               ("json.load", [args.python, "-c", JSON_LOAD, str(build), str(base)])):
                t, rss = run(argv)
                times[name].append(t)
                peaks[name] = max(peaks[name], rss)
        mb = (build.stat().st_size + base.stat().st_size) / 1e6
        ta, tj = min(times["analyze"]), min(times["json.load"])
        ma, mj = peaks["analyze"], peaks["json.load"]
        # Each round's ratio pairs two runs made back to back, under the same load.
        ratios = sorted(a / j for a, j in zip(times["analyze"], times["json.load"]))
        rows.append((n, mb, ta, tj, ma, mj))
        print(f"{n:>9} symbols {mb:7.1f} MB: analyze {ta:6.2f} s {ma / 1e6:7.0f} MB | json.load {tj:6.2f} s "
              f"{mj / 1e6:7.0f} MB | time {ta / tj:4.2f}x (per round: median {statistics.median(ratios):4.2f}x, "
              f"{ratios[0]:4.2f}-{ratios[-1]:4.2f}x) memory {ma / mj:4.2f}x", flush=True)
    if len(rows) > 1:
        (n0, _, t0, _, m0, _), (n1, _, t1, _, m1, _) = rows[0], rows[-1]
        print(f"growth {n0} -> {n1} symbols ({n1 / n0:.0f}x): time {t1 / t0:.1f}x, peak memory {m1 / m0:.1f}x")


if __name__ == "__main__":
    main()
