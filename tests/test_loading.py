"""Loading rules shared by every native module: one interpreter per process,
re-import and reload keep the module, and a missing host name fails the load."""

import importlib
import shutil
import subprocess
import sys
import textwrap

import pytest
from core_modules import CORE_MODULES

MODULES = {dotted: short for short, dotted in CORE_MODULES.items()}

INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def run_python(code):
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


@pytest.mark.parametrize("dotted", MODULES)
def test_second_interpreter_is_refused(dotted):
    out = run_python(
        f"""
        import importlib, _testcapi
        try:
            import _interpreters as interpreters   # 3.13 and later
        except ModuleNotFoundError:
            import _xxsubinterpreters as interpreters
        importlib.import_module({dotted!r})
        code = '''
        import sys
        try:
            import {dotted}
        except ImportError as exc:
            print("ImportError:", exc)
        else:
            print("loaded")
        '''
        _testcapi.run_in_subinterp(code)   # legacy interpreter, shared GIL
        interp = interpreters.create()     # isolated interpreter
        interpreters.run_string(interp, code)
        interpreters.destroy(interp)
        """
    )
    assert out.splitlines() == [f"ImportError: {INTERPRETER_CHANGE}"] * 2


@pytest.mark.parametrize("dotted", MODULES)
def test_reimport_and_reload_keep_the_module(dotted):
    module = importlib.import_module(dotted)
    names = sorted(vars(module))
    del sys.modules[dotted]
    again = importlib.import_module(dotted)
    assert again is module
    assert importlib.reload(again) is module
    assert sorted(vars(module)) == names


@pytest.mark.parametrize("dotted, short", MODULES.items())
def test_exec_on_another_module_object_is_refused(dotted, short):
    out = run_python(
        f"""
        import ctypes, importlib, types
        module = importlib.import_module({dotted!r})
        api = ctypes.pythonapi
        api.PyModule_GetDef.restype = ctypes.c_void_p
        api.PyModule_GetDef.argtypes = [ctypes.py_object]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        definition = api.PyModule_GetDef(module)
        try:
            api.PyModule_ExecDef(types.ModuleType({dotted!r}), definition)
        except RuntimeError as exc:
            print("RuntimeError:", exc)
        """
    )
    assert out.strip() == (
        f"RuntimeError: Module '{short}' has already been imported. "
        "Re-initialisation is not supported."
    )


# A host module, and a name the native module imports from it.
MISSING_HOST_NAMES = [
    ("quellmark.analysis.size_attribution", "quellmark.domain", "SymbolEntry"),
    ("quellmark.analysis.size_attribution", "quellmark.toolchains.base", "NormalizedBuildModel"),
    ("quellmark.diff.utilization_delta", "quellmark.diff.model", "extract_number"),
    ("quellmark.diff.render_helpers._ranking", "quellmark.diff.model", "DiffEntry"),
    ("quellmark.rules.evaluators.placement", "quellmark.rules.base", "RuleEvaluation"),
    ("quellmark.rules.evaluators.placement", "quellmark.analysis.reserved_region_checks",
     "detect_suspicious_section_placement"),
    ("quellmark.outputs.text_summary", "quellmark.domain", "AnalysisReport"),
    ("quellmark.outputs.table_export", "quellmark.outputs.pathing", "ensure_parent_dir"),
]


@pytest.mark.parametrize("dotted, host, missing", MISSING_HOST_NAMES)
def test_missing_host_name_fails_the_load(dotted, host, missing):
    out = run_python(
        f"""
        import importlib
        host = importlib.import_module({host!r})
        delattr(host, {missing!r})
        try:
            importlib.import_module({dotted!r})
        except ImportError as exc:
            print(type(exc).__name__, exc.name, "|", exc)
        """
    )
    assert out.startswith(f"ImportError {host} | cannot import name {missing!r} from {host!r}")


# The interpreter internals the 3.12 fast paths read (see src/capi/internals.hpp).
INTERNAL_SYMBOLS = {"_PyRuntime", "_PyType_Lookup"}


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs binutils' readelf")
@pytest.mark.parametrize("dotted", MODULES)
def test_internals_fast_paths_only_on_312(dotted):
    """Built for any other version, a module links none of the internals, so
    the fast paths resting on them are not there and the general paths run."""
    path = importlib.import_module(dotted).__file__
    table = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True,
                           check=True).stdout
    imported = {f[7].split("@")[0] for f in map(str.split, table.splitlines())
                if len(f) >= 8 and f[6] == "UND"}
    if sys.version_info[:2] == (3, 12):
        assert "_PyRuntime" in imported
        if dotted.endswith("size_attribution"):
            assert "_PyType_Lookup" in imported
    else:
        assert imported & INTERNAL_SYMBOLS == set()
