"""The examples in docs/ are true: the Python examples of usage.md run and print what
their `# -> ` comments say, and the module skeleton of architecture.md builds."""

import contextlib
import io
import re
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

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


def test_architecture_skeleton_builds_against_capi(tmp_path):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    root = DOC.parent.parent
    text = (root / "docs" / "architecture.md").read_text(encoding="utf-8")
    (block,) = re.findall(r"```cpp\n(.*?)```", text, flags=re.S)
    source = tmp_path / "example.cpp"
    source.write_text(block, encoding="utf-8")
    built = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Wshadow",
                            "-Werror", f"-I{root / 'src'}", f"-I{sysconfig.get_paths()['include']}",
                            str(source)], capture_output=True, text=True)
    assert built.returncode == 0, built.stderr


def _native_modules():
    """The dotted names of the extension modules installed in the package."""
    import importlib.machinery

    import quellmark

    package = Path(quellmark.__file__).parent
    found = set()
    for path in package.rglob("*"):
        # The suffixes come most specific first (".cpython-312-....so" before ".so").
        suffix = next((s for s in importlib.machinery.EXTENSION_SUFFIXES if path.name.endswith(s)), None)
        if suffix is not None:
            found.add(".".join(path.relative_to(package.parent).with_name(path.name[: -len(suffix)]).parts))
    return found


def test_architecture_names_every_native_module():
    modules = _native_modules()
    assert "quellmark.toolchains._readers" in modules and len(modules) >= 9, modules
    text = (DOC.parent / "architecture.md").read_text(encoding="utf-8")
    assert sorted(m for m in modules if f"`{m}`" not in text) == []


# What architecture.md calls the host base: the core modules import these
# while they load, so none of them may import a native module.
HOST_BASE = ["domain", "toolchains/base", "diff/model", "rules/base", "analysis/reserved_region_checks",
             "outputs/pathing"]


@pytest.mark.parametrize("name", HOST_BASE)
def test_the_host_base_imports_no_native_module(name):
    import ast

    import quellmark

    source = Path(quellmark.__file__).parent / f"{name}.py"
    imported = set()
    for node in ast.walk(ast.parse(source.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            imported.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.module:
            imported.add(node.module)
            imported.update(f"{node.module}.{alias.name}" for alias in node.names)
    assert imported.isdisjoint(_native_modules()), imported & _native_modules()
