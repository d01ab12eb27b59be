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
from collections.abc import Callable

import pytest

from quellmark.toolchains import LoadError, _readers, elf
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


# (name, seed files, function that reads one input); readers of other formats add theirs.
TARGETS: list[tuple[str, list[str], Callable[[bytes], None]]] = [
    ("elf", ELF_FIXTURES, read_elf_fully),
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
