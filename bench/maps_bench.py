"""Map reader benchmarks on the benchmark firmware (bench/firmware/generate.py,
linked here by ld.lld too):

1. the GNU ld map reader against a plain Python line parser (map_parser.py);
2. the scan alone (bytes to records, no Python objects) against a floor that
   only finds every newline with memchr;
3. `quellmark analyze fw.elf --map fw.map` end to end against the JSON path
   for the same build, and the map alone (`analyze fw.map`) against it;
4. the IAR ILINK and armlink scanners on large generated maps
   (vendor_maps.py) against the GNU ld scanner on fw.map, in bytes per
   second, timed in alternation.

    .venv/bin/python bench/maps_bench.py

Needs gcc-arm-none-eabi and lld for the firmware, and a C compiler for the
floor.  Nothing here is pass/fail; it prints figures and ratios (best of
several runs; on a shared machine the spread between runs is wide).
"""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
OUT = ROOT / "build" / "bench-firmware"
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE / "firmware"))

import generate  # noqa: E402
import map_parser  # noqa: E402
import vendor_maps  # noqa: E402
from test_bench import best_of  # noqa: E402


def build_firmware() -> None:
    """fw.elf and fw.map by GNU ld (generate.py), and fw-lld.map: the same objects linked by ld.lld."""
    generate.build(OUT)
    obj = OUT / "obj"
    archives = sorted(str(p) for p in obj.glob("libm*.a"))
    subprocess.run(["ld.lld", "-T", str(OUT / "fw.ld"), str(obj / "start.o"), "--whole-archive", *archives,
                    "--no-whole-archive", "--Map", str(OUT / "fw-lld.map"), "-o", str(OUT / "fw-lld.elf")],
                   check=True)


def floor_seconds(path: Path) -> float:
    exe = ROOT / "build" / "bench" / "newline_floor"
    exe.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["cc", "-O2", "-o", str(exe), str(HERE / "newline_floor.c")], check=True)
    out = subprocess.run([str(exe), str(path), "7"], check=True, capture_output=True, text=True).stdout
    return float(out.split()[0])


def command_seconds(argv: list[str], rounds=3) -> float:
    return best_of(lambda: subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL),
                   rounds)


def main() -> None:
    from quellmark.toolchains import _readers, maps

    missing = [tool for tool in ("arm-none-eabi-gcc", "arm-none-eabi-ar", "ld.lld") if shutil.which(tool) is None]
    if missing:
        sys.exit(f"maps_bench: missing {', '.join(missing)}; install Debian's gcc-arm-none-eabi, "
                 "binutils-arm-none-eabi and lld")
    build_firmware()
    quellmark = str(Path(sys.executable).parent / "quellmark")
    rows = []
    for name in ("fw.map", "fw-lld.map"):
        path = OUT / name
        data = path.read_bytes()
        mb = len(data) / 1e6
        scan = best_of(lambda: _readers.scan_map(data, name), 5)
        floor = floor_seconds(path)
        records = best_of(lambda: _readers.read_map(data, name), 5)
        reader = best_of(lambda: maps.read(data, name), 5)
        rows.append(f"{name} ({mb:.1f} MB): scan alone {scan * 1e3:.1f} ms = {len(data) / scan / 1e9:.2f} GB/s; "
                    f"memchr newline floor {floor * 1e3:.1f} ms = {len(data) / floor / 1e9:.2f} GB/s "
                    f"(scan/floor {scan / floor:.1f}x)")
        rows.append(f"  read_map (records as tuples) {records * 1e3:.0f} ms; maps.read (LinkerMap) {reader * 1e3:.0f} ms")
        if name == "fw.map":
            text_time = best_of(lambda: map_parser.parse(data.decode("utf-8", "replace")), 3)
            parsed = map_parser.parse(data.decode("utf-8", "replace"))
            native = maps.read(data, name)
            placed = [s for s in native.sections if s.address is not None]
            assert len(parsed["outputs"]) == len(native.sections), (len(parsed["outputs"]), len(native.sections))
            assert len(parsed["inputs"]) == sum(len(s.inputs) for s in placed)
            rows.append(f"  plain Python line parser {text_time * 1e3:.0f} ms: read_map {text_time / records:.1f}x, "
                        f"maps.read {text_time / reader:.1f}x faster")
    elf, gnu_map, json = OUT / "fw.elf", OUT / "fw.map", OUT / "fw.json"
    subprocess.run([quellmark, "convert", str(elf), "--map", str(gnu_map), "-o", str(json)], check=True,
                   stderr=subprocess.DEVNULL)
    # Alternating runs, so that the load of the machine falls on each alike.
    runs: dict[str, list[float]] = {"joined": [], "alone": []}
    for _ in range(5):
        runs["joined"].append(command_seconds([quellmark, "analyze", str(elf), "--map", str(gnu_map)], 1))
        runs["alone"].append(command_seconds([quellmark, "analyze", str(gnu_map)], 1))
    joined, alone = min(runs["joined"]), min(runs["alone"])
    from_json = command_seconds([quellmark, "analyze", str(json)])
    rows.append(f"analyze fw.elf --map fw.map {joined:.2f} s; analyze fw.json ({json.stat().st_size / 1e6:.0f} MB) "
                f"{from_json:.2f} s; ratio {joined / from_json:.2f}")
    rows.append(f"analyze fw.map (map alone) {alone:.2f} s (runs {min(runs['alone']):.2f}-{max(runs['alone']):.2f}) "
                f"against ELF plus map {joined:.2f} s (runs {min(runs['joined']):.2f}-{max(runs['joined']):.2f}); "
                f"ratio {alone / joined:.2f}")
    rows += vendor_scanners((OUT / "fw.map").read_bytes())
    print("\n".join(rows))


def vendor_scanners(gnu: bytes, rounds: int = 7) -> list[str]:
    """Bytes per second of each scanner, best of `rounds` taken in turn (so that
    load from other work on the machine falls on all of them alike), with the
    spread between the best and the median round."""
    from quellmark.toolchains import _readers

    rows = len(gnu) // 160  # about as many bytes as fw.map
    inputs = {"GNU ld fw.map": (gnu, _readers.scan_map),
              "IAR ILINK": (vendor_maps.iar_map(rows), _readers.scan_vendor_map),
              "armlink": (vendor_maps.armlink_map(rows), _readers.scan_vendor_map)}
    times: dict[str, list[float]] = {name: [] for name in inputs}
    for _ in range(rounds):
        for name, (data, scan) in inputs.items():
            times[name].append(best_of(lambda: scan(data, name), 1))
    speed = {name: len(inputs[name][0]) / min(t) for name, t in times.items()}
    out = []
    for name, t in times.items():
        median = sorted(t)[len(t) // 2]
        out.append(f"{name} scan ({len(inputs[name][0]) / 1e6:.1f} MB): {speed[name] / 1e9:.2f} GB/s "
                   f"(median round {len(inputs[name][0]) / median / 1e9:.2f} GB/s), "
                   f"{speed[name] / speed['GNU ld fw.map']:.2f}x the GNU ld scanner")
    return out


if __name__ == "__main__":
    main()
