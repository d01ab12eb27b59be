"""What the command line does with odd inputs, each in its own process:
never a hang, a traceback or a lost file; one line and exit status 2 for
what it cannot use; 130 on Ctrl-C."""

import fcntl
import os
import shutil
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

from quellmark.domain import SymbolEntry

from test_cli import CLEAN, write_build

ROOT = Path(__file__).resolve().parent.parent


def _signal_while_reading(signum):
    return lambda proc, data: _while_reading(proc, data, signum)


def _while_reading(proc, data, signum):
    # Half a build on a pipe that stays open: the reader waits for the rest.
    proc.stdin.write(data[: len(data) // 2])
    proc.stdin.flush()
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        left = fcntl.ioctl(proc.stdin.fileno(), termios.FIONREAD, b"\0\0\0\0")
        if int.from_bytes(left, sys.byteorder) == 0:
            break
        time.sleep(0.02)
    time.sleep(0.2)
    proc.send_signal(signum)


# name: (argv, what goes to stdin, exit status, stderr, a line stdout holds ("": stdout is empty))
CASES = {
    "fifo without a writer": (["analyze", "{fifo}"], None, 2,
                              "quellmark: error: {fifo}: cannot read file: a FIFO, not a regular file\n", ""),
    "endless device": (["analyze", "/dev/zero"], None, 2,
                       "quellmark: error: /dev/zero: cannot read file: a character device, not a regular file\n", ""),
    "directory": (["analyze", "{dir}"], None, 2, "quellmark: error: {dir}: cannot read file: Is a directory\n", ""),
    "empty file": (["analyze", "{empty}"], None, 2, "quellmark: error: {empty}: empty file\n", ""),
    "empty standard input": (["analyze", "-"], b"", 2, "quellmark: error: <stdin>: empty file\n", ""),
    "build on standard input": (["analyze", "-", "--baseline", "{clean}"], "{clean}", 0, "", "Baseline Diff: ok"),
    "both on standard input": (["analyze", "-", "--baseline", "-"], b"", 2,
                               "quellmark: error: only one input can be read from standard input (-)\n",
                               ""),
    "symbol in a missing section": (["analyze", "{orphan}", "--fail-on", "warning"], None, 1, "",
                                    "missing_section:.gone  1 symbol in section .gone, which the build lacks"),
    "baseline of another target": (["analyze", "{clean}", "--baseline", "{other}"], None, 0,
                                   "quellmark: warning: the baseline is a build of other-board, not board\n",
                                   "Baseline Diff: ok"),
    "output names the build": (["analyze", "{clean}", "--csv", "{clean}"], None, 2,
                               "quellmark: error: --csv {clean}: names the input {clean}; choose another path\n", ""),
    "empty output path": (["analyze", "{clean}", "--csv", ""], None, 2, "quellmark: error: --csv: empty output path\n",
                          ""),
    "empty input path": (["analyze", "{clean}", "--baseline", ""], None, 2,
                         "quellmark: error: --baseline: empty input path\n", ""),
    "Ctrl-C": (["analyze", "-"], _signal_while_reading(signal.SIGINT), 130, "quellmark: interrupted\n", ""),
    "terminated": (["analyze", "-"], _signal_while_reading(signal.SIGTERM), 128 + signal.SIGTERM, "", ""),
    "help": (["analyze", "--help"], None, 0, "", "Exit status: 0 ran and nothing blocks"),
}


@pytest.mark.parametrize("case", CASES)
def test_odd_inputs(tmp_path, case):
    argv, stdin, status, err, out = CASES[case]
    files = {
        "fifo": tmp_path / "fifo", "dir": tmp_path / "dir", "empty": tmp_path / "empty.json",
        "clean": Path(write_build(tmp_path / "clean.json", CLEAN, target_name="board")),
        "other": Path(write_build(tmp_path / "other.json", CLEAN, target_name="other-board")),
        "orphan": Path(write_build(tmp_path / "orphan.json", CLEAN, [SymbolEntry("lost", 4, ".gone", "a.o")])),
    }
    os.mkfifo(files["fifo"])
    files["dir"].mkdir()
    files["empty"].write_bytes(b"")
    before = {path: path.read_bytes() for path in files.values() if path.is_file()}
    fill = {name: str(path) for name, path in files.items()}
    argv = [arg.format(**fill) for arg in argv]
    if isinstance(stdin, str):
        stdin = Path(stdin.format(**fill)).read_bytes()
    # A shell without job control starts background jobs with SIGINT ignored, and an
    # ignored signal stays ignored across exec: give the command the default back.
    proc = subprocess.Popen([sys.executable, "-m", "quellmark", *argv], cwd=tmp_path, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    if callable(stdin):
        stdin(proc, files["clean"].read_bytes())
        stdin = None
    got_out, got_err = proc.communicate(stdin, timeout=60)
    got_out, got_err = got_out.decode(), got_err.decode()
    assert proc.returncode == status, got_err
    assert got_err == err.format(**fill)
    assert (out in got_out) if out else got_out == ""
    assert {path: path.read_bytes() for path in before} == before


# Each command's help says what that command takes, and no more: present (+) and absent (-) text.
HELP = [
    (["--help"], ["analyze", "convert", "demo", "COMMAND --help", "Exit status:"], ['"format_version"', "--budget"]),
    (["analyze", "--help"], ["BUILD", '"format_version": 1', "[[region]]", "--budget NAME=LIMIT", "[tool.quellmark]",
                             "Exit status:"], []),
    (["convert", "--help"], ["BUILD", '"format_version": 1', "-o BUILD.json", "Exit status:"], ["--budget"]),
    (["demo", "--help"], ["--budget NAME=LIMIT", "Reads no settings file", "Exit status:"],
     ["BUILD", "format_version", "[tool.quellmark]"]),
]


@pytest.mark.parametrize("argv, present, absent", HELP, ids=[" ".join(argv) for argv, _, _ in HELP])
def test_help_stands_on_its_own(argv, present, absent):
    text = subprocess.run([sys.executable, "-m", "quellmark", *argv], capture_output=True, text=True,
                          timeout=60, check=True).stdout
    assert "docs/" not in text and ".md" not in text  # an installed copy has no docs to point at
    assert [item for item in present if item not in text] == []
    assert [item for item in absent if item in text] == []
    assert len(text.splitlines()) < 80


@pytest.mark.skipif(shutil.which("git") is None or not (ROOT / ".git").exists(), reason="not a git checkout")
def test_the_demo_report_is_ignored_by_git():
    subprocess.run(["git", "check-ignore", "-q", "quellmark-demo.csv"], cwd=ROOT, check=True, timeout=60)


def test_bootstrap_records_what_it_installed_so_the_test_script_does_not_install_again(tmp_path):
    tree = tmp_path / "tree"
    for name in ("src", "host", "scripts"):
        shutil.copytree(ROOT / name, tree / name, ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("CMakeLists.txt", "pyproject.toml"):
        shutil.copy2(ROOT / name, tree / name)
    # A fake interpreter that only logs what it is asked to run.
    python = tree / ".venv" / "bin" / "python"
    python.parent.mkdir(parents=True)
    python.write_text(f'#!/bin/sh\necho "$*" >> {tmp_path / "log"}\n')
    python.chmod(0o755)
    for script in ("bootstrap", "test", "test"):
        subprocess.run(["bash", str(tree / "scripts" / script), "-q"], check=True, capture_output=True, timeout=60)
    log = (tmp_path / "log").read_text().splitlines()
    assert [line for line in log if "pip install" in line] == ["-m pip install -q .[test]"]
    assert log.count("-m pytest -q") == 2


def test_the_test_script_reinstalls_only_when_sources_change(tmp_path):
    tree = tmp_path / "tree"
    for name in ("src", "host", "scripts"):
        shutil.copytree(ROOT / name, tree / name, ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("CMakeLists.txt", "pyproject.toml"):
        shutil.copy2(ROOT / name, tree / name)

    def stamp():
        return subprocess.run(["bash", str(tree / "scripts" / "source-stamp")], capture_output=True, text=True,
                              check=True, timeout=60).stdout

    first = stamp()
    module = tree / "host" / "quellmark" / "cli.py"
    os.utime(module, (0, 0))
    (tree / "host" / "quellmark" / "__pycache__").mkdir()
    (tree / "host" / "quellmark" / "__pycache__" / "cli.cpython-312.pyc").write_bytes(b"\0")
    (tree / "README.md").write_text("not a source")
    assert stamp() == first
    module.write_text(module.read_text() + "\n")
    assert stamp() != first
    module.write_text(module.read_text()[:-1])
    assert stamp() == first
    (tree / "src" / "new.cpp").write_text("")
    assert stamp() != first
