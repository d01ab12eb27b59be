"""The type stubs of the native modules: they match the modules' runtime
signatures (mypy's stubtest), a strict mypy run accepts a client that calls
every function, and the same client runs for real."""

import importlib.util
import runpy
import subprocess
import sys
from pathlib import Path

import pytest
from core_modules import CORE_MODULES

CLIENT = Path(__file__).with_name("typing_client.py")
NATIVE = list(CORE_MODULES.values())
needs_mypy = pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")


def test_client_runs():
    runpy.run_path(str(CLIENT), run_name="__main__")


def _mypy(tmp_path, *targets):
    # Run outside the checkout so that mypy sees the installed package, stubs and py.typed.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--warn-unused-ignores", "--no-error-summary",
         "--cache-dir", str(tmp_path / "cache"), *targets],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )


@needs_mypy
def test_client_type_checks_against_the_stubs(tmp_path):
    proc = _mypy(tmp_path, str(CLIENT))
    assert (proc.returncode, proc.stdout + proc.stderr) == (0, "")


@needs_mypy
def test_command_line_and_assembler_type_check(tmp_path):
    # They call every native module too; errors in the modules they import are not theirs.
    proc = _mypy(tmp_path, "--follow-imports=silent", "-m", "quellmark.assembler", "-m", "quellmark.cli",
                 "-m", "quellmark.buildfile", "-m", "quellmark.budgets", "-m", "quellmark.inputs",
                 "-m", "quellmark.checks", "-m", "quellmark.outputs.console", "-m", "quellmark.outputs.atomic",
                 "-m", "quellmark.outputs.json_report", "-m", "quellmark.outputs.markdown_report",
                 "-m", "quellmark.outputs.html_report")
    assert (proc.returncode, proc.stdout + proc.stderr) == (0, "")


@needs_mypy
def test_stubs_match_the_runtime_signatures(tmp_path):
    # Names, kinds and defaults of parameters, class members and module attributes.
    proc = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", *NATIVE],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
