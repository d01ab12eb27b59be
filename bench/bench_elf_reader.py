"""Reading an ELF image (sections and symbols into Python objects):
quellmark's native reader against pyelftools, side by side in one run, on the
benchmark firmware (bench/firmware/generate.py builds it on first use).

    .venv/bin/pip install ".[bench]" && .venv/bin/python bench/bench_elf_reader.py [FW.elf]

Prints the best of several runs for each and the ratio.  Not pass/fail.
"""

from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT = ROOT / "build" / "bench-firmware" / "fw.elf"


def best(fn, runs: int) -> tuple[float, object]:
    times, result = [], None
    for _ in range(runs):
        result = None  # the previous result is freed outside the timing
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def quellmark_read(path: Path):
    from quellmark.toolchains import _readers
    data = path.read_bytes()
    (*_head, sections, _segments, symbols, _symtab, _comments, _attributes) = _readers.read_elf(data, str(path))
    return sections, symbols


def quellmark_load(path: Path):
    from quellmark import toolchains
    return toolchains.load(path)


def pyelftools_read(path: Path):
    from elftools.elf.elffile import ELFFile
    with open(path, "rb") as handle:
        elf = ELFFile(handle)
        sections = [(s.name, s["sh_type"], s["sh_flags"], s["sh_addr"], s["sh_offset"], s["sh_size"])
                    for s in elf.iter_sections()]
        table = elf.get_section_by_name(".symtab")
        symbols = [(s.name, s["st_value"], s["st_size"], s["st_info"]["type"], s["st_info"]["bind"],
                    s["st_other"]["visibility"], s["st_shndx"]) for s in table.iter_symbols()]
    return sections, symbols


def main() -> int:
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT
    if not path.exists():
        subprocess.run([sys.executable, str(ROOT / "bench" / "firmware" / "generate.py")], check=True)
    import elftools
    native, (sections, symbols) = best(lambda: quellmark_read(path), 7)
    full, model = best(lambda: quellmark_load(path), 5)
    peer, (peer_sections, peer_symbols) = best(lambda: pyelftools_read(path), 2)
    assert len(peer_sections) == len(sections) and len(peer_symbols) == len(symbols)
    assert [s[0] for s in peer_symbols] == [s[0] for s in symbols]
    print(f"{path.name}: {path.stat().st_size / 1e6:.1f} MB, {len(sections)} sections, {len(symbols)} symbols "
          f"({len(model.symbols)} functions and objects with a size)")
    print(f"{'reader':44} {'ms':>9} {'vs native':>10}")
    print(f"{'quellmark _readers.read_elf':44} {native * 1e3:9.1f} {1.0:10.1f}")
    print(f"{'quellmark toolchains.load (to the model)':44} {full * 1e3:9.1f} {full / native:10.1f}")
    print(f"{'pyelftools ' + elftools.__version__ + ' (sections and symbols)':44} {peer * 1e3:9.1f} {peer / native:10.1f}")
    print(f"pyelftools / native: {peer / native:.0f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
