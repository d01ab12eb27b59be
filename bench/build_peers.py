"""Builds the benchmark peers in build/bench/: the pure-Python models compiled
with Cython (package `cyref`) and the C floor loop (`_floor`)."""

from __future__ import annotations

import importlib
import os
import shutil
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "bench"
if str(ROOT / "tests") not in sys.path:
    sys.path.insert(0, str(ROOT / "tests"))

from core_modules import CORE_MODULES  # noqa: E402

MODELS = list(CORE_MODULES)


def build():
    from Cython.Build import cythonize
    from setuptools import Extension
    from setuptools.dist import Distribution

    package = OUT / "cyref"
    package.mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text("")
    for name in MODELS:
        shutil.copyfile(ROOT / "tests" / "reference" / f"{name}.py", package / f"{name}.py")
    extensions = [Extension(f"cyref.{name}", [str(package / f"{name}.py")]) for name in MODELS]
    extensions.append(Extension("_floor", [str(ROOT / "bench" / "floor.c")]))
    modules = cythonize(extensions, language_level=3, quiet=True,
                        compiler_directives={"binding": True})
    dist = Distribution({"ext_modules": modules})
    cmd = dist.get_command_obj("build_ext")
    cmd.inplace = False
    cmd.build_lib = str(OUT)
    cmd.build_temp = str(OUT / "tmp")
    cmd.ensure_finalized()
    cmd.run()


def _stale():
    """Whether a source is newer than the last build."""
    stamp = OUT / "stamp"
    if not stamp.exists():
        return True
    sources = [ROOT / "bench" / "floor.c"]
    sources += [ROOT / "tests" / "reference" / f"{name}.py" for name in MODELS]
    return any(source.stat().st_mtime > stamp.stat().st_mtime for source in sources)


def load():
    """Returns (cython models by name, floor module); builds them if needed."""
    if str(OUT) not in sys.path:
        sys.path.insert(0, str(OUT))
    if _stale():
        build()
        (OUT / "stamp").write_text("")
    try:
        floor = importlib.import_module("_floor")
        cy = {name: importlib.import_module(f"cyref.{name}") for name in MODELS}
    except ImportError:
        build()
        importlib.invalidate_caches()
        floor = importlib.import_module("_floor")
        cy = {name: importlib.import_module(f"cyref.{name}") for name in MODELS}
    for name, module in cy.items():
        assert module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)), module
    return cy, floor


if __name__ == "__main__":
    os.chdir(ROOT)
    build()
    print("built", OUT)
