"""Large IAR ILINK and armlink maps, generated in the layout the linkers
print (our own names and figures), for the scanner benchmarks: `rows`
placed sections over `objects` object files and a few libraries, each with
an entry in the symbol list, and the summary tables and totals."""

from __future__ import annotations

import random


def _objects(rng: random.Random, objects: int) -> list[tuple[str, int]]:
    """(name, legend index): objects in the build directory [1], library members in [2..4]."""
    out = [(f"module_{i:05d}.o", 1) for i in range(objects)]
    out += [(f"libpart_{i:04d}.o", 2 + i % 3) for i in range(objects // 10)]
    rng.shuffle(out)
    return out


def iar_map(rows: int, objects: int = 2000, seed: int = 1) -> bytes:
    rng = random.Random(seed)
    objs = _objects(rng, objects)
    out = ["#" * 79, "#", "# IAR ELF Linker V8.40.1.212/W32 for ARM                  01/Jan/2027  12:00:00",
           "#", "#" * 79, "", "*" * 79, "*** PLACEMENT SUMMARY", "***", "",
           "\"P1\":  place in [from 0x800'0000 to 0x8ff'ffff] { ro };",
           "\"P2\":  place in [from 0x2000'0000 to 0x20ff'ffff] {", "          rw, block CSTACK };", "",
           "  Section            Kind         Address    Size  Object",
           "  -------            ----         -------    ----  ------"]

    def hexa(v: int) -> str:
        digits = f"{v:x}"
        groups = []
        while digits:
            groups.append(digits[-4:])
            digits = digits[:-4]
        return "0x" + "'".join(reversed(groups))

    entries = []
    flash, ram, ram_bytes = 0x0800_0000, 0x2000_0000, 0
    flash_rows, ram_rows = [], []
    for i in range(rows):
        name, index = objs[i % len(objs)]
        size = rng.randint(2, 600)
        if i % 5 == 4:
            ram_rows.append((".bss", "zero", ram, size, name, index))
            entries.append((f"buffer_{i}", ram, size, "Data", name, index))
            ram += size + (-size % 4)
            ram_bytes += size
        else:
            kind, section = ("const", ".rodata") if i % 7 == 0 else ("ro code", ".text")
            flash_rows.append((section, kind, flash, size, name, index))
            entries.append((f"function_{i}", flash + (kind == "ro code"), size,
                            "Code" if kind == "ro code" else "Data", name, index))
            flash += size + (-size % 2)
    out.append(f"\"P1\":{hexa(flash - 0x0800_0000):>45}")
    out += [f"  {s:<17}  {k:<7}  {hexa(a):>11}  {hexa(n):>6}  {o} [{x}]" for s, k, a, n, o, x in flash_rows]
    out += [f"{'- ' + hexa(flash):>42}  {hexa(flash - 0x0800_0000):>6}", ""]
    out.append(f"\"P2\":{hexa(ram - 0x2000_0000):>45}")
    out += [f"  {s:<17}  {k:<7}  {hexa(a):>11}  {hexa(n):>6}  {o} [{x}]" for s, k, a, n, o, x in ram_rows]
    out += [f"{'- ' + hexa(ram):>42}  {hexa(ram - 0x2000_0000):>6}", "", "", "*" * 79, "*** MODULE SUMMARY",
            "***", "", "    Module               ro code  ro data  rw data",
            "    ------               -------  -------  -------"]
    out += ["", "*" * 79, "*** ENTRY LIST", "***", "",
            "Entry                       Address    Size  Type      Object",
            "-----                       -------    ----  ----      ------"]
    out += [f"{n:<24}{hexa(a):>12}  {hexa(s):>6}  {t}  Gb  {o} [{x}]" for n, a, s, t, o, x in entries]
    out += ["", "", "[1] = C:\\work\\big\\Debug\\Obj", "[2] = dl7M_tln.a", "[3] = rt7M_tl.a", "[4] = m7M_tl.a",
            "", f"  {flash - 0x0800_0000:,} bytes of readonly  code memory".replace(",", "'"),
            f"  {ram_bytes:,} bytes of readwrite data memory".replace(",", "'"), "", "Errors: none",
            "Warnings: none", ""]
    return "\n".join(out).encode()


def armlink_map(rows: int, objects: int = 2000, seed: int = 1) -> bytes:
    rng = random.Random(seed)
    objs = _objects(rng, objects)
    libraries = {2: "mc_w.l", 3: "mf_w.l", 4: "c_w.l"}
    ro_rows, rw_rows, symbols = [], [], []
    flash, ram = 0x0800_0000, 0x2000_0000
    for i in range(rows):
        name, index = objs[i % len(objs)]
        obj = name if index == 1 else f"{libraries[index]}({name})"
        size = rng.randint(2, 600)
        if i % 5 == 4:
            rw_rows.append((ram, size, "Zero", "RW", f".bss.buffer_{i}", obj))
            symbols.append((f"buffer_{i}", ram, "Data", size, f"{name}(.bss.buffer_{i})"))
            ram += size
        else:
            kind = "Data" if i % 7 == 0 else "Code"
            section = f".rodata.table_{i}" if kind == "Data" else f".text.function_{i}"
            ro_rows.append((flash, size, kind, "RO", section, obj))
            symbols.append((f"function_{i}", flash + (kind == "Code"), "Thumb Code" if kind == "Code" else "Data",
                            size, f"{name}({section})"))
            flash += size
    out = ["Component: Arm Compiler for Embedded 6.19 Tool: armlink [5e73cb00]", "", "=" * 78, "",
           "Image Symbol Table", "", "    Global Symbols", "",
           "    Symbol Name                              Value     Ov Type        Size  Object(Section)", ""]
    out += [f"    {n:<40} 0x{v:08x}   {t:<10} {s:>5}  {o}" for n, v, t, s, o in symbols]
    out += ["", "", "=" * 78, "", "Memory Map of the image", "", "  Image Entry point : 0x08000001", "",
            f"  Load Region LR_IROM1 (Base: 0x08000000, Size: 0x{flash - 0x0800_0000:08x}, Max: 0x10000000, "
            "ABSOLUTE)", "",
            f"    Execution Region ER_IROM1 (Exec base: 0x08000000, Load base: 0x08000000, Size: "
            f"0x{flash - 0x0800_0000:08x}, Max: 0x10000000, ABSOLUTE)", "",
            "    Exec Addr    Load Addr    Size         Type   Attr      Idx    E Section Name        Object", ""]
    out += [f"    0x{a:08x}   0x{a:08x}   0x{s:08x}   {k:<6} {t}  {i:>11}    {n:<19} {o}"
            for i, (a, s, k, t, n, o) in enumerate(ro_rows)]
    out += ["", "",
            f"    Execution Region RW_IRAM1 (Exec base: 0x20000000, Load base: 0x{flash:08x}, Size: "
            f"0x{ram - 0x2000_0000:08x}, Max: 0x10000000, ABSOLUTE)", "",
            "    Exec Addr    Load Addr    Size         Type   Attr      Idx    E Section Name        Object", ""]
    out += [f"    0x{a:08x}        -       0x{s:08x}   {k:<6} {t}  {i:>11}    {n:<19} {o}"
            for i, (a, s, k, t, n, o) in enumerate(rw_rows)]
    out += ["", "", "=" * 78, "",
            f"    Total RO  Size (Code + RO Data)          {flash - 0x0800_0000:>10} (  0.00kB)",
            f"    Total RW  Size (RW Data + ZI Data)       {ram - 0x2000_0000:>10} (  0.00kB)",
            f"    Total ROM Size (Code + RO Data + RW Data) {flash - 0x0800_0000:>9} (  0.00kB)", ""]
    return "\n".join(out).encode()
