"""The one way a size is written, in regions files, budgets and growth limits.

A size is a number of bytes, optionally with a unit: ``K``, ``KB`` or ``KiB``
(any case) mean 1024 bytes, likewise ``M``/``MB``/``MiB`` and ``G``/``GB``/
``GiB`` for 1024² and 1024³, as linker scripts and datasheets count. ``B``
alone means bytes. The number is decimal (``512``, ``1.5``), or hexadecimal without a unit
(``0x8000``); ASCII digits only, ``_`` allowed between digits. A fraction must
come to a whole number of bytes: ``1.5K`` is 1536, ``1.3K`` is refused.
"""

from __future__ import annotations

from fractions import Fraction

_UNITS = {"": 1, "b": 1}
for _power, _letter in enumerate("kmg", start=1):
    for _suffix in (_letter, f"{_letter}b", f"{_letter}ib"):
        _UNITS[_suffix] = 1 << (10 * _power)
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF_")
_DECIMAL_DIGITS = frozenset("0123456789._")
EXAMPLE = "4096, 0x8000, 512K, 96KiB, 1.5MiB"


class SizeError(ValueError):
    """Text that is not a size; the message is one line without the text's origin."""


def parse_size(text: str) -> int:
    """The bytes that `text` stands for; SizeError when it is not a size."""
    stripped = text.strip()
    bad = SizeError(f"{text!r} is not a size (such as {EXAMPLE})")
    if stripped[:2].lower() == "0x":  # hexadecimal: bytes, no unit
        digits = stripped[2:]
        if not digits or not all(c in _HEX_DIGITS for c in digits):
            raise bad
        return _integer(digits, 16, bad)
    end = 0
    while end < len(stripped) and stripped[end] in _DECIMAL_DIGITS:
        end += 1
    number, unit = stripped[:end], stripped[end:].lstrip()
    whole, dot, fraction = number.partition(".")
    if not whole or (dot and not fraction):
        raise bad
    scale = _UNITS.get(unit.lower()) if unit.isascii() else None
    if scale is None:
        if not (unit.isascii() and unit.isalpha()):  # "5%", "1e3", a digit that is not ASCII
            raise bad
        raise SizeError(f"{text!r}: unknown unit {unit!r} (use B, K/KB/KiB, M/MB/MiB or G/GB/GiB: powers of 1024)")
    value = Fraction(_integer(whole, 10, bad))
    if dot:
        value += Fraction(_integer(fraction, 10, bad), 10 ** len(fraction.replace("_", "")))
    value *= scale
    if value.denominator != 1:
        raise SizeError(f"{text!r} is not a whole number of bytes")
    return int(value)


def _integer(digits: str, base: int, bad: SizeError) -> int:
    try:
        return int(digits, base)  # "_" only between digits, as in Python and TOML
    except ValueError:
        raise bad from None
