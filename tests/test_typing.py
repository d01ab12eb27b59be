"""The type stubs of the native modules: a strict mypy run over a client that
calls every function, and the same client run for real."""

import importlib.util
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

CLIENT = Path(__file__).with_name("typing_client.py")


def test_client_runs():
    runpy.run_path(str(CLIENT), run_name="__main__")


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_client_type_checks_against_the_stubs(tmp_path):
    # Run outside the checkout so that mypy sees the installed package, stubs and py.typed.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--warn-unused-ignores", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), str(CLIENT)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert (proc.returncode, proc.stdout + proc.stderr) == (0, "")
