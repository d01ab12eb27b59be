"""A plain Python line-by-line GNU ld map parser: the peer of the native
reader in the map benchmark.  It reads what the native reader reads from a
GNU ld map (memory configuration, output sections with their load address,
input sections with their file, wrapped names joined, fill, data statements,
symbols, common symbols) into tuples, the way one would write it in Python."""

from __future__ import annotations

DATA_KEYWORDS = {"BYTE", "SHORT", "LONG", "QUAD", "SQUAD", "ASCIZ"}
TITLES = {
    "Archive member included to satisfy reference by file (symbol)": "members",
    "Allocating common symbols": "common",
    "Discarded input sections": "discarded",
    "Memory Configuration": "memory",
    "Linker script and memory map": "script",
    "Cross Reference Table": "cref",
}


def hex_or_none(text: str) -> int | None:
    if text.startswith("0x"):
        try:
            return int(text, 16)
        except ValueError:
            return None
    return None


def parse(text: str) -> dict:
    regions, outputs, inputs, symbols, commons = [], [], [], [], []
    state = None
    pending = None  # (kind, name) of a name that ended its line
    for line in text.splitlines():
        line = line.rstrip()
        if pending is not None:
            kind, name = pending
            pending = None
            parts = line.split(None, 2)
            if (line[:1] == " " and len(parts) >= 2 and hex_or_none(parts[0]) is not None
                    and hex_or_none(parts[1]) is not None
                    and not (len(parts) == 3 and parts[2].split(None, 1)[0] in DATA_KEYWORDS)):
                rest = parts[2] if len(parts) == 3 else ""
                if kind == "output":
                    lma = hex_or_none(rest.split()[2]) if rest.startswith("load address") else None
                    outputs.append((name, int(parts[0], 16), int(parts[1], 16), lma))
                elif kind == "input" and state == "script" and outputs:
                    inputs.append((len(outputs) - 1, name, rest, int(parts[0], 16), int(parts[1], 16)))
                continue
            if kind == "output":
                outputs.append((name, None, 0, None))
        if not line:
            continue
        if line in TITLES:
            state = TITLES[line]
            continue
        if state == "memory":
            parts = line.split(None, 3)
            if len(parts) >= 3 and parts[0] != "*default*" and hex_or_none(parts[1]) is not None:
                regions.append((parts[0], int(parts[1], 16), int(parts[2], 16), parts[3] if len(parts) > 3 else ""))
        elif state == "common":
            parts = line.split(None, 2)
            if line[0] != " " and len(parts) == 1:
                pending_common = parts[0]
                continue
            if line[0] == " " and len(parts) == 2:
                commons.append((pending_common, int(parts[0], 16), parts[1]))
            elif len(parts) == 3 and hex_or_none(parts[1]) is not None:
                commons.append((parts[0], int(parts[1], 16), parts[2]))
        elif state == "script":
            if line[0] != " ":
                if line.startswith(("LOAD ", "START GROUP", "END GROUP", "OUTPUT(")):
                    continue
                parts = line.split(None, 3)
                if len(parts) == 1:
                    pending = ("output", parts[0])
                elif len(parts) >= 3 and hex_or_none(parts[1]) is not None:
                    lma = None
                    if len(parts) == 4 and parts[3].startswith("load address"):
                        lma = int(parts[3].split()[2], 16)
                    outputs.append((parts[0], int(parts[1], 16), int(parts[2], 16), lma))
            elif line[1] != " ":
                parts = line.split(None, 3)
                if len(parts) == 1:
                    pending = ("input", parts[0])
                elif len(parts) >= 3 and hex_or_none(parts[1]) is not None and outputs:
                    obj = "" if parts[0] == "*fill*" else (parts[3] if len(parts) == 4 else "")
                    inputs.append((len(outputs) - 1, parts[0], obj, int(parts[1], 16), int(parts[2], 16)))
            else:
                parts = line.split(None, 2)
                if len(parts) < 2 or hex_or_none(parts[0]) is None:
                    continue
                if hex_or_none(parts[1]) is not None:
                    if len(parts) == 3 and parts[2].split(None, 1)[0] in DATA_KEYWORDS and outputs:
                        inputs.append((len(outputs) - 1, parts[2].split()[0], "", int(parts[0], 16),
                                       int(parts[1], 16)))
                    continue
                name = line.split(None, 1)[1]
                if " = " in name or name.startswith(("PROVIDE", "ASSERT", "(size before")):
                    continue
                if inputs:
                    symbols.append((len(inputs) - 1, name, int(parts[0], 16)))
    return {"regions": regions, "outputs": outputs, "inputs": inputs, "symbols": symbols, "commons": commons}
