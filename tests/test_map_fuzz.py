"""A seeded fuzz run of both map readers: mutated fixture maps (and the
third-party maps, when present) must read, or fail with ReadError; never
crash, never raise anything else.  Bounded: a fixed number of cases, or
QUELLMARK_FUZZ_SECONDS of them (the sanitizer run in CI sets it)."""

from __future__ import annotations

import os
import random
import time

from quellmark.toolchains import _readers, maps
from quellmark.toolchains.records import interpret
from readelf_oracle import FIXTURES
from test_maps import THIRD_PARTY_MAPS

SEEDS = [FIXTURES / n for n in ("gnu-a.map", "lld-a.map", "be64.map")] + THIRD_PARTY_MAPS[:3]
CASES = 1000


def mutate(rng: random.Random, data: bytes, other: bytes) -> bytes:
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


def read_everything(data: bytes) -> None:
    try:
        _readers.scan_map(data, "fuzz.map")
        linker_map = maps.read(data, "fuzz.map")
    except _readers.ReadError as exc:
        assert str(exc).startswith("fuzz.map: ") and "\n" not in str(exc)
        return
    records = maps.records(linker_map)
    interpret(records, regions=records.regions)


def test_mutated_maps_read_or_fail_cleanly():
    seeds = [p.read_bytes() for p in SEEDS]
    rng = random.Random(20261224)
    budget = float(os.environ.get("QUELLMARK_FUZZ_SECONDS", "0"))
    deadline = time.monotonic() + budget
    done = 0
    while done < CASES or time.monotonic() < deadline:
        data = mutate(rng, rng.choice(seeds), rng.choice(seeds))
        read_everything(data)
        done += 1
    assert done >= CASES
