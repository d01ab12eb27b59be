"""Seeded mutation fuzzing of the native readers over our fixtures.

Every mutated input must either read or raise the reader's one error type;
anything else (another exception, a crash, a sanitizer report) is a fault.
The normal run does a fixed number of mutations per target; the sanitizer
run in CI sets QUELLMARK_FUZZ_SECONDS to fuzz for that long instead (shared
by the targets).
"""

from __future__ import annotations

import os
import random
import struct
import time
import zlib
from collections.abc import Callable

import pytest

from quellmark.toolchains import LoadError, _readers, dwarf, elf, maps, vendor
from quellmark.toolchains.records import interpret
from readelf_oracle import ELF_FIXTURES, FIXTURES

ITERATIONS = 5000
INTERESTING = [0, 1, 2, 0x7F, 0x80, 0xFF, 0xFFFF, 0x7FFF_FFFF, 0xFFFF_FFFF, 2**63, 2**64 - 1]


def mutate(data: bytes, rng: random.Random) -> bytes:
    out = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        choice = rng.random()
        # Headers are where offsets and counts live: aim there most of the time.
        at = rng.randrange(min(len(out), 64)) if out and rng.random() < 0.3 else rng.randrange(max(len(out), 1))
        if choice < 0.3 and out:
            out[at % len(out)] ^= 1 << rng.randrange(8)
        elif choice < 0.7 and len(out) >= 8:
            fmt = rng.choice(["<H", ">H", "<I", ">I", "<Q", ">Q"])
            size = struct.calcsize(fmt)
            value = rng.choice(INTERESTING + [len(data), len(data) - 1, rng.getrandbits(32)])
            at = min(at, len(out) - size)
            struct.pack_into(fmt, out, at, value & ((1 << (8 * size)) - 1))
        elif choice < 0.85:
            del out[rng.randrange(len(out) + 1):]
        elif out:
            start = rng.randrange(len(out))
            chunk = out[start:start + rng.randint(1, 256)]
            insert = rng.randrange(len(out) + 1)
            out[insert:insert] = chunk
    return bytes(out)


def read_elf_fully(data: bytes) -> None:
    try:
        records = elf.records(data, "fuzz.elf")
    except _readers.ReadError:
        return
    interpret(records)


def mutate_lines(rng: random.Random, data: bytes, other: bytes) -> bytes:
    """Line-level damage a text format meets: lines dropped, doubled, split, spliced
    from another map, numbers grown or cut, blanks changed, the file cut short."""
    lines = data.split(b"\n")
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(9)
        i = rng.randrange(len(lines))
        if op == 0:  # flip bytes in a line
            line = bytearray(lines[i])
            for _ in range(rng.randint(1, 3)):
                if line:
                    line[rng.randrange(len(line))] = rng.randrange(256)
            lines[i] = bytes(line)
        elif op == 1:  # drop a line: a wrapped name loses its figures, a header its block
            del lines[i]
        elif op == 2:
            lines.insert(i, lines[rng.randrange(len(lines))])
        elif op == 3:  # a line from another map
            other_lines = other.split(b"\n")
            lines.insert(i, other_lines[rng.randrange(len(other_lines))])
        elif op == 4:  # numbers grown past 64 bits, or cut to nothing
            lines[i] = lines[i].replace(b"0x", rng.choice([b"0x" + b"f" * 20, b"0x", b"0xg", b""]), 1)
        elif op == 5:  # split a line in two
            cut = rng.randint(0, len(lines[i]))
            lines[i:i + 1] = [lines[i][:cut], lines[i][cut:]]
        elif op == 6:
            lines[i] = lines[i].replace(b" ", rng.choice([b"\t", b"", b"  ", b"\r"]))
        elif op == 7:
            lines[i] = bytes(rng.randrange(256) for _ in range(rng.randint(0, 200)))
        else:
            lines = lines[:i]
        if not lines:
            lines = [b""]
    out = b"\n".join(lines)
    if rng.random() < 0.2:
        out = out[:rng.randint(0, len(out))]  # cut anywhere, mid-line too
    return out


MAP_SEEDS = {"gnu-map": ["gnu-a.map", "gnu-b.map", "gnu-c.map", "be64.map"], "lld-map": ["lld-a.map", "lld-b.map"]}


def read_map_fully(data: bytes) -> None:
    """The byte-mutated map, and a line-mutated copy of it (with a line from
    another seed), through the scanner and the whole map interpretation."""
    rng = random.Random(zlib.crc32(data))
    other = (FIXTURES / rng.choice([s for seeds in MAP_SEEDS.values() for s in seeds])).read_bytes()
    for candidate in (data, mutate_lines(rng, data, other)):
        try:
            _readers.scan_map(candidate, "fuzz.map")
            linker_map = maps.read(candidate, "fuzz.map")
        except _readers.ReadError as exc:
            assert str(exc).startswith("fuzz.map: ") and "\n" not in str(exc)
            continue
        records = maps.records(linker_map)
        interpret(records, regions=records.regions)


def mutate_debug_sections(rng: random.Random, data: bytes) -> bytes | None:
    """Damage inside the debug sections only, the image left readable: what
    DWARF meets from a broken compiler or a cut build."""
    try:
        sections = _readers.read_elf(data, "fuzz.elf")[7]
    except _readers.ReadError:
        return None
    debug = [(offset, size) for name, type_, _f, _a, offset, size, *_ in sections
             if name.startswith(".debug_") and type_ != 8 and size >= 8]
    if not debug:
        return None
    out = bytearray(data)
    for _ in range(rng.randint(1, 6)):
        offset, size = rng.choice(debug)
        at = offset + rng.randrange(size - 4)
        if rng.random() < 0.5:
            out[at] ^= 1 << rng.randrange(8)
        else:
            value = rng.choice(INTERESTING + [size, rng.getrandbits(32)])
            struct.pack_into(rng.choice(["<I", ">I"]), out, at, value & 0xFFFF_FFFF)
    return bytes(out)


def read_dwarf_fully(data: bytes) -> None:
    """The byte-mutated image, and a copy damaged inside its debug sections
    only: broken DWARF gives notes, never an error; only a broken image raises."""
    rng = random.Random(zlib.crc32(data))
    for candidate in (data, mutate_debug_sections(rng, data)):
        if candidate is None:
            continue
        try:
            info = dwarf.read(candidate, "fuzz.elf")
        except _readers.ReadError as exc:
            assert str(exc).startswith("fuzz.elf: ") and "\n" not in str(exc)
            # Only a broken image may raise (a mutated section table can place a
            # "debug section" over the headers): the ELF reader must refuse it too.
            with pytest.raises(_readers.ReadError):
                _readers.read_elf(candidate, "fuzz.elf")
            continue
        for unit in info.units:
            assert all(lo < hi for lo, hi in unit.ranges)
            assert all(a[1] < b[0] for a, b in zip(unit.ranges, unit.ranges[1:]))  # sorted and merged
        assert all(0 <= v.unit < len(info.units) for v in info.variables)
        assert all("\n" not in note for note in info.notes)


# DWARF 4 and 5, 64-bit units, LTO, big-endian indexed forms, zlib-compressed sections.
DWARF_SEEDS = ["gnu-a.elf", "gnu-c.elf", "gnu-lto.elf", "lld-b.elf", "be64.elf"]


VENDOR_SEEDS = {"iar-map": ["../armiar/iar-v8.map", "../armiar/iar-v7-packbits.map", "../armiar/app-iar.map"],
                "armlink-map": ["../armiar/armlink-ac5.map", "../armiar/armlink-ac6.map",
                                "../armiar/app-armlink.map"]}


def read_vendor_map_fully(data: bytes) -> None:
    """An IAR or armlink map, byte- and line-mutated, through the scanner and the interpretation."""
    rng = random.Random(zlib.crc32(data))
    other = (FIXTURES / rng.choice([s for seeds in VENDOR_SEEDS.values() for s in seeds])).read_bytes()
    for candidate in (data, mutate_lines(rng, data, other)):
        try:
            _readers.scan_vendor_map(candidate, "fuzz.map")
            vendor_map = vendor.read(candidate, "fuzz.map")
        except _readers.ReadError as exc:
            assert str(exc).startswith("fuzz.map: ") and "\n" not in str(exc)
            continue
        records = vendor.records(vendor_map)
        interpret(records, regions=records.regions)
        vendor.spans(vendor_map)


SCRIPT_FOLDER = FIXTURES.parent / "oddbuilds"


def read_script_fully(data: bytes) -> None:
    """The tokenizer, then the MEMORY evaluation (INCLUDE reads beside the odd build's script)."""
    from quellmark.toolchains.ldscript import read_script
    from quellmark.toolchains.regions import _read

    rng = random.Random(zlib.crc32(data))
    for candidate in (data, mutate_lines(rng, data, (SCRIPT_FOLDER / "memory.ld").read_bytes())):
        try:
            tokens = _readers.script_tokens(candidate, "fuzz.ld")
        except _readers.ReadError as exc:
            assert str(exc).startswith("fuzz.ld: ") and "\n" not in str(exc)
            continue
        assert all(kind in range(5) and line >= 1 for kind, _text, line in tokens)
        read_script(candidate, "fuzz.ld", SCRIPT_FOLDER, _read)


STACK_SEEDS = [f"../stack/su/{name}" for name in ("tasks.ci", "uart.ci", "sensor.ci", "tasks.su", "sensor.su")]


def read_stack_file_fully(data: bytes) -> None:
    """The mutated stack file, and a line-mutated copy, through both scanners
    (a .ci file's damage must not crash the .su scanner either)."""
    rng = random.Random(zlib.crc32(data))
    other = (FIXTURES / rng.choice(STACK_SEEDS)).read_bytes()
    for candidate in (data, mutate_lines(rng, data, other)):
        for read in (_readers.read_su, _readers.read_ci):
            try:
                read(candidate, "fuzz.ci")
            except _readers.ReadError as exc:
                assert str(exc).startswith("fuzz.ci: ") and "\n" not in str(exc)


# (name, seed files, function that reads one input); readers of other formats add theirs.
TARGETS: list[tuple[str, list[str], Callable[[bytes], None]]] = [
    ("elf", ELF_FIXTURES, read_elf_fully),
    ("dwarf", DWARF_SEEDS, read_dwarf_fully),
    ("gnu-map", MAP_SEEDS["gnu-map"], read_map_fully),
    ("lld-map", MAP_SEEDS["lld-map"], read_map_fully),
    ("iar-map", VENDOR_SEEDS["iar-map"], read_vendor_map_fully),
    ("armlink-map", VENDOR_SEEDS["armlink-map"], read_vendor_map_fully),
    ("ld-script", ["firmware.ld", "../oddbuilds/oddbuild.ld", "../oddbuilds/memory.ld"], read_script_fully),
    ("stack-files", STACK_SEEDS, read_stack_file_fully),
]


def budget() -> tuple[int | None, float | None]:
    seconds = os.environ.get("QUELLMARK_FUZZ_SECONDS")
    # The time is shared by all targets.
    return (None, float(seconds) / len(TARGETS)) if seconds else (ITERATIONS, None)


@pytest.mark.parametrize("name, seeds, target", TARGETS, ids=[t[0] for t in TARGETS])
def test_mutated_inputs_read_or_raise_the_reader_error(name, seeds, target):
    corpus = [(FIXTURES / seed).read_bytes() for seed in seeds]
    iterations, seconds = budget()
    rng = random.Random(f"quellmark-{name}")
    deadline = time.monotonic() + seconds if seconds else None
    done = 0
    while (iterations is not None and done < iterations) or (deadline is not None and time.monotonic() < deadline):
        data = mutate(rng.choice(corpus), rng)
        try:
            target(data)
        except (_readers.ReadError, LoadError):
            pass
        except Exception as exc:  # a fault: keep the input for the report
            raise AssertionError(f"{name}: {type(exc).__name__}: {exc} on input {data[:64]!r}... "
                                 f"({len(data)} bytes, iteration {done})") from exc
        done += 1
    assert done > 0
