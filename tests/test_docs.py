"""The Python examples of docs/usage.md run, and print what their `# -> ` comments say."""

import contextlib
import io
import re
from pathlib import Path

DOC = Path(__file__).resolve().parent.parent / "docs" / "usage.md"


def test_usage_examples_print_what_they_show():
    namespace: dict = {}
    blocks = re.findall(r"```python\n(.*?)```", DOC.read_text(encoding="utf-8"), flags=re.S)
    assert len(blocks) >= 8
    for block in blocks:
        expected = [line.split("# -> ", 1)[1] for line in block.splitlines() if line.startswith("# -> ")]
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(block, str(DOC), "exec"), namespace)
        assert out.getvalue().splitlines() == expected, block


def test_usage_shows_the_demo_output(tmp_path, monkeypatch, capsys):
    from quellmark.cli import main

    shown = re.search(r"```\n(Demo: .*?)```", DOC.read_text(encoding="utf-8"), flags=re.S).group(1)
    monkeypatch.chdir(tmp_path)
    assert main(["demo"]) == 0
    assert capsys.readouterr().out == shown
