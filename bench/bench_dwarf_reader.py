"""Reading the DWARF of an ELF image (compile units, their ranges, and the
variables at a fixed address): quellmark's native reader against pyelftools
doing the same work, side by side in one run, on the benchmark firmware built
with -g (bench/firmware/generate.py --debug builds it on first use).

    .venv/bin/pip install ".[bench]" && .venv/bin/python bench/bench_dwarf_reader.py [FW.elf]

Both results are compared before any figure is printed.  Not pass/fail.
"""

from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT = ROOT / "build" / "bench-firmware-g" / "fw.elf"
SHF_ALLOC = 0x2


def best(fn, runs: int) -> tuple[list[float], object]:
    times, result = [], None
    for _ in range(runs):
        result = None  # the previous result is freed outside the timing
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return times, result


def quellmark_read(path: Path):
    from quellmark.toolchains import _readers
    return _readers.read_dwarf(path.read_bytes(), str(path))


def _merge(ranges, alloc):
    cut = sorted((max(lo, a), min(hi, b)) for lo, hi in ranges for a, b in alloc if max(lo, a) < min(hi, b))
    out = []
    for lo, hi in cut:
        if out and lo <= out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], hi))
        else:
            out.append((lo, hi))
    return out


def pyelftools_read(path: Path):
    """The same records through pyelftools: unit names and directories, ranges
    from the unit DIE (else .debug_aranges) cut to the allocated sections, and
    every DW_TAG_variable whose location is one DW_OP_addr (GCC writes no
    DW_OP_addrx without split DWARF, so the benchmark firmware has none)."""
    from elftools.elf.elffile import ELFFile
    with open(path, "rb") as handle:
        elf = ELFFile(handle)
        alloc = sorted((s["sh_addr"], s["sh_addr"] + s["sh_size"]) for s in elf.iter_sections()
                       if s["sh_flags"] & SHF_ALLOC and s["sh_size"])
        info = elf.get_dwarf_info()
        range_lists = info.range_lists()
        aranges = info.get_aranges()
        by_unit: dict[int, list[tuple[int, int]]] = {}
        for entry in aranges.entries if aranges else []:
            if entry.length:
                by_unit.setdefault(entry.info_offset, []).append((entry.begin_addr, entry.begin_addr + entry.length))
        little = elf.little_endian
        units, variables = [], []
        for cu in info.iter_CUs():
            top = cu.get_top_DIE()
            if top.tag not in ("DW_TAG_compile_unit", "DW_TAG_skeleton_unit"):
                continue
            attrs = top.attributes
            name = attrs["DW_AT_name"].value.decode() if "DW_AT_name" in attrs else None
            comp_dir = attrs["DW_AT_comp_dir"].value.decode() if "DW_AT_comp_dir" in attrs else None
            base = attrs["DW_AT_low_pc"].value if "DW_AT_low_pc" in attrs else 0
            ranges = []
            if "DW_AT_ranges" in attrs:
                for entry in range_lists.get_range_list_at_offset(attrs["DW_AT_ranges"].value, cu=cu):
                    if hasattr(entry, "base_address"):
                        base = entry.base_address
                    elif entry.is_absolute:
                        ranges.append((entry.begin_offset, entry.end_offset))
                    else:
                        ranges.append((base + entry.begin_offset, base + entry.end_offset))
            elif "DW_AT_low_pc" in attrs and "DW_AT_high_pc" in attrs:
                high = attrs["DW_AT_high_pc"]
                ranges.append((base, high.value if high.form == "DW_FORM_addr" else base + high.value))
            else:
                ranges = by_unit.get(cu.cu_offset, [])
            index = len(units)
            units.append((name, comp_dir, _merge(ranges, alloc)))
            size = cu["address_size"]
            for die in cu.iter_DIEs():
                if die.tag != "DW_TAG_variable" or "DW_AT_location" not in die.attributes:
                    continue
                location = die.attributes["DW_AT_location"]
                if location.form not in ("DW_FORM_exprloc", "DW_FORM_block1", "DW_FORM_block"):
                    continue
                expr = bytes(location.value)
                if len(expr) == 1 + size and expr[0] == 0x03:
                    address = int.from_bytes(expr[1:], "little" if little else "big")
                else:
                    continue
                if not any(a <= address < b for a, b in alloc):
                    continue
                variables.append((_name(die), address, index))
    return units, variables, []


def _name(die):
    plain = None
    for _ in range(8):
        attrs = die.attributes
        for key in ("DW_AT_linkage_name", "DW_AT_MIPS_linkage_name"):
            if key in attrs:
                return attrs[key].value.decode()
        if plain is None and "DW_AT_name" in attrs:
            plain = attrs["DW_AT_name"].value.decode()
        ref = "DW_AT_specification" if "DW_AT_specification" in attrs else "DW_AT_abstract_origin"
        if ref not in attrs:
            break
        die = die.get_DIE_from_attribute(ref)
    return plain


def main() -> int:
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT
    if not path.exists():
        subprocess.run([sys.executable, str(ROOT / "bench" / "firmware" / "generate.py"), "--debug"], check=True)
    import elftools
    # Alternating runs: other work on the machine hits both alike.
    native_times, peer_times = [], []
    native = peer = None
    for _ in range(3):
        times, native = best(lambda: quellmark_read(path), 5)
        native_times += times
        times, peer = best(lambda: pyelftools_read(path), 1)
        peer_times += times
    assert native == peer, "the two readers disagree"
    units, variables, _ = native
    n, p = min(native_times), min(peer_times)
    print(f"{path.name}: {path.stat().st_size / 1e6:.1f} MB, {len(units)} compile units, "
          f"{sum(len(u[2]) for u in units)} ranges, {len(variables)} fixed-address variables")
    print(f"{'reader':44} {'best ms':>9} {'worst ms':>9}")
    print(f"{'quellmark _readers.read_dwarf':44} {n * 1e3:9.1f} {max(native_times) * 1e3:9.1f}")
    print(f"{'pyelftools ' + elftools.__version__ + ' (the same records)':44} {p * 1e3:9.1f} {max(peer_times) * 1e3:9.1f}")
    print(f"pyelftools / native (best of each): {p / n:.0f}x; worst native against best pyelftools: "
          f"{p / max(native_times):.0f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
