"""Report files are written atomically: a failed write (full disk, file-size
limit) leaves the earlier file intact and nothing else behind; `-` writes
to standard output; output paths that cannot be right are usage errors."""

import errno
import os
import resource
import stat
import subprocess
import sys
from pathlib import Path

import pytest

from quellmark import cli
from quellmark.outputs import atomic
from quellmark.outputs.atomic import OutputPath, write_atomic
from quellmark.outputs.table_export import render_csv_report

from quellmark.domain import SymbolEntry

from test_cli import CLEAN, ERROR, run, write_build

EARLIER = b"kind,name\r\nearlier,report\r\n"


@pytest.fixture
def build(tmp_path):
    return write_build(tmp_path / "build.json", CLEAN + ERROR, target_name="board")


@pytest.fixture
def earlier(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    path = out / "report.csv"
    path.write_bytes(EARLIER)
    return path


def _in_dir(fd, directory):
    try:
        return os.readlink(f"/proc/self/fd/{fd}").startswith(str(directory))
    except OSError:
        return False


def _fail_write(directory):
    real = os.write

    def write(fd, data):
        # A disk that fills up part way: some bytes land, then ENOSPC.
        if _in_dir(fd, directory):
            real(fd, bytes(data[:7]))
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real(fd, data)
    return "write", write


def _fail_fsync(directory):
    real = os.fsync

    def fsync(fd):
        if _in_dir(fd, directory):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return real(fd)
    return "fsync", fsync


def _fail_replace(directory):
    def replace(src, dst):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    return "replace", replace


@pytest.mark.parametrize("fault", [_fail_write, _fail_fsync, _fail_replace], ids=["write", "fsync", "rename"])
def test_full_disk_keeps_the_earlier_report(build, earlier, monkeypatch, capsys, fault):
    name, fake = fault(earlier.parent)
    monkeypatch.setattr(atomic.os, name, fake)
    status, out, err = run(capsys, "analyze", build, "--csv", str(earlier))
    monkeypatch.undo()
    assert (status, out) == (2, "")
    assert err == f"quellmark: error: {earlier}: cannot write CSV report: No space left on device\n"
    assert earlier.read_bytes() == EARLIER
    assert os.listdir(earlier.parent) == ["report.csv"]


@pytest.mark.parametrize("to_stdout", [False, True], ids=["file", "stdout"])
def test_file_size_limit_keeps_the_earlier_report(tmp_path, earlier, to_stdout):
    symbols = [SymbolEntry(f"handler_{i}", 8 + i, ".text", f"obj_{i}.o") for i in range(40)]
    build = write_build(tmp_path / "build.json", CLEAN, symbols)
    size = len(render_csv_report_of(build).encode())

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size // 2, size // 2))

    # On standard output (redirected to a file) the report cannot be atomic,
    # but the short write must still fail the run.
    argv = ["--csv", "-"] if to_stdout else ["--csv", str(earlier)]
    with open(tmp_path / "stdout", "wb") as stdout:
        done = subprocess.run([sys.executable, "-m", "quellmark", "analyze", build, *argv], preexec_fn=limit,
                              stdout=stdout, stderr=subprocess.PIPE, text=True, timeout=120)
    assert done.returncode == 2
    where = "<stdout>" if to_stdout else earlier
    assert done.stderr == f"quellmark: error: {where}: cannot write CSV report: File too large\n"
    assert earlier.read_bytes() == EARLIER
    assert os.listdir(earlier.parent) == ["report.csv"]
    assert (tmp_path / "stdout").stat().st_size == (size // 2 if to_stdout else 0)


def test_interrupted_write_leaves_no_temporary_file(tmp_path, monkeypatch):
    target = tmp_path / "r.txt"
    target.write_bytes(b"old")

    def interrupted(fd):
        raise KeyboardInterrupt
    monkeypatch.setattr(atomic.os, "fsync", interrupted)
    with pytest.raises(KeyboardInterrupt):
        write_atomic(target, b"new")
    monkeypatch.undo()
    assert target.read_bytes() == b"old" and os.listdir(tmp_path) == ["r.txt"]


def test_replacing_keeps_mode_and_follows_links(tmp_path):
    real = tmp_path / "real.csv"
    real.write_bytes(b"old")
    real.chmod(0o640)
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    write_atomic(link, b"new")
    assert link.is_symlink() and real.read_bytes() == b"new"
    assert stat.S_IMODE(real.stat().st_mode) == 0o640
    fresh = tmp_path / "fresh.csv"
    OutputPath(fresh).write_text("a\nb", encoding="utf-8", newline="")
    umask = os.umask(0)
    os.umask(umask)
    assert fresh.read_bytes() == b"a\nb" and stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~umask


def test_devices_and_pipes_are_written_through_not_replaced(tmp_path):
    leader, follower = os.openpty()
    try:
        terminal = os.ttyname(follower)
        write_atomic(terminal, b"to the terminal")
        assert os.read(leader, 100) == b"to the terminal" and stat.S_ISCHR(os.stat(terminal).st_mode)
    finally:
        os.close(leader)
        os.close(follower)
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(OSError) as info:  # nobody reads: fail at once, do not wait
        write_atomic(fifo, b"x")
    assert info.value.errno == errno.ENXIO
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        write_atomic(fifo, b"through the pipe")
        assert os.read(reader, 100) == b"through the pipe" and stat.S_ISFIFO(os.stat(fifo).st_mode)
    finally:
        os.close(reader)
    assert os.listdir(tmp_path) == ["fifo"]


def test_csv_to_standard_output_moves_the_console_to_stderr(build, capsysbinary):
    assert cli.main(["analyze", build, "--csv", "-"]) == 0
    out, err = capsysbinary.readouterr()
    text = out.decode("utf-8")
    assert text.startswith("# Quellmark CSV export") and "Quellmark Analysis Summary" not in text
    assert text.split("\r\n")[1:] == (render_csv_report_of(build)).split("\r\n")[1:]
    summary = err.decode("utf-8").splitlines()
    assert summary[0] == "Quellmark Analysis Summary" and "- csv: <stdout>" in summary


def render_csv_report_of(path):
    from quellmark.assembler import assemble_report
    from quellmark.buildfile import load_build

    return render_csv_report(assemble_report(load_build(path)))


@pytest.fixture
def second_output(monkeypatch):
    # A second report format, added the way every format is: one table entry.
    extra = cli.Output("text", "text report", cli.text_output(lambda report: "text report\n"))
    monkeypatch.setattr(cli, "OUTPUTS", cli.OUTPUTS + (extra,))


def test_a_table_entry_is_a_whole_output_format(build, tmp_path, second_output, capsys):
    target = tmp_path / "new" / "report.txt"
    status, out, _ = run(capsys, "analyze", build, "--text", str(target))
    assert status == 0 and target.read_text() == "text report\n"
    assert f"- text: {target}" in out.splitlines()


@pytest.mark.parametrize("argv, message", [
    (["--csv", ""], "--csv: empty output path"),
    (["--csv", "{build}"], "--csv {build}: names the input {build}; choose another path"),
    (["--csv", "{dir}/./build.json"], "--csv {dir}/./build.json: names the input {build}; choose another path"),
    (["--csv", "{dir}/hard.json"], "--csv {dir}/hard.json: names the input {build}; choose another path"),
    (["--baseline", "{dir}/base.json", "--csv", "{dir}/base.json"], "--csv {dir}/base.json: names the input "),
    (["--csv", "-", "--text", "-"], "--csv and --text both name standard output (-)"),
    (["--csv", "{dir}/same", "--text", "{dir}/same"], "--text {dir}/same: names the same file as another report"),
])
def test_output_paths_that_cannot_be_right_are_usage_errors(build, tmp_path, second_output, capsys, argv, message):
    os.link(build, tmp_path / "hard.json")
    write_build(tmp_path / "base.json", CLEAN)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    fill = {"build": build, "dir": str(tmp_path)}
    status, out, err = run(capsys, "analyze", build, *[a.format(**fill) for a in argv])
    assert (status, out) == (2, "")
    assert err.startswith(f"quellmark: error: {message.format(**fill)}") and err.count("\n") == 1
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before
