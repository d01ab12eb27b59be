"""One size grammar in every place a size is written: regions files, budgets
and growth limits. Each case runs through all three."""

import pytest

from quellmark.budgets import BudgetError, from_config, from_flags
from quellmark.toolchains.errors import LoadError
from quellmark.toolchains.regions import parse_regions

from test_budgets import build_file, issue_lines
from test_cli import run
from readelf_oracle import FIXTURES

K, M, G = 1 << 10, 1 << 20, 1 << 30

SIZES = [
    ("4096", 4096), ("10B", 10), ("1K", K), ("1KB", K), ("1KiB", K), ("5KIB", 5 * K), ("2kb", 2 * K),
    ("512KB", 512 * K), ("96 KiB", 96 * K), ("1.5MiB", 3 * M // 2), ("1.5M", 3 * M // 2), ("2MB", 2 * M),
    ("1G", G), ("1gib", G), ("0.5K", 512), ("0x8000", 0x8000), ("0X2000_0000", 0x2000_0000), ("1_024", 1024),
]
NOT_SIZES = [
    "", "K", "1e3", "1,5MiB", "-4", "1.5.2", "1.", ".5K", "1__0", "_1", "0x", "0x10K", "12XB", "1 0",
    "1.3K",  # 1331.2 bytes: not a whole number
    "\uff11\uff12",  # fullwidth digits
    "1\u0662",  # an Arabic-Indic digit
]


def region_length(text):
    toml = f"[[region]]\nname = 'FLASH'\norigin = 0\nlength = {text!r}\n".encode()
    return parse_regions(toml)[0].length


def budget(text):
    return from_flags([f"FLASH={text}"]).limits["FLASH"].size


def growth_in_config(text):
    return from_config("quellmark.toml", {"max-growth": {"total.flash": text}}).growth["total.flash"].size


READERS = [region_length, budget, growth_in_config]


@pytest.mark.parametrize("read", READERS)
@pytest.mark.parametrize("text, size", SIZES)
def test_every_place_reads_a_size_alike(read, text, size):
    assert read(text) == size


@pytest.mark.parametrize("read", READERS)
@pytest.mark.parametrize("text", NOT_SIZES)
def test_every_place_refuses_a_non_size(read, text):
    with pytest.raises((LoadError, BudgetError)) as caught:
        read(text)
    assert repr(text) in str(caught.value) or "growth limit cannot be negative" in str(caught.value)


def test_growth_limits_take_a_sign_that_regions_refuse():
    assert from_flags(max_growth=["total.flash=+2KB"]).growth["total.flash"].size == 2 * K
    with pytest.raises(LoadError, match="region\\[0\\].length: '\\+2KB' is not a size"):
        region_length("+2KB")


def test_units_from_the_command_line_and_a_regions_file(capsys, tmp_path):
    # 1K and 1KB are both 1024 bytes: 1000 bytes used is at 97.7% of either.
    build = build_file(tmp_path / "b.json", flash=1000)
    for limit in ("1K", "1KB"):
        status, out, _ = run(capsys, "analyze", build, "--budget", f"FLASH={limit}", "--fail-on", "error")
        assert status == 0 and issue_lines(out) == [("warning", "budget:FLASH")]
        assert "of 1024 B" in out
    regions = tmp_path / "r.toml"
    regions.write_text('[[region]]\nname = "FLASH"\norigin = 0x08000000\nlength = "512KB"\n')
    status, out, _ = run(capsys, "analyze", str(FIXTURES / "gnu-a.elf"), "--regions", str(regions))
    assert status == 0 and any(line.split()[:3] == ["FLASH", "flash", "524288"] for line in out.splitlines())
