import os
import sys

import pytest

# The pure-Python models live in tests/reference/ and import as `reference.*`.
_TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if _TESTS_DIR not in sys.path:
    sys.path.insert(0, _TESTS_DIR)


def _native_modules():
    return [module for name, module in list(sys.modules.items())
            if name.startswith("quellmark.")
            and str(getattr(module, "__file__", "")).endswith((".so", ".pyd"))]


@pytest.fixture(autouse=True)
def _namespaces_in_load_order():
    """A name a test deletes comes back at the end of its module's namespace;
    put each native module's namespace back in load order, so that the tests
    that check that order pass whichever tests ran before them."""
    orders = [(module, list(vars(module))) for module in _native_modules()]
    yield
    for module, order in orders:
        namespace = vars(module)
        if list(namespace) != order:
            current = dict(namespace)
            namespace.clear()
            namespace.update({k: current[k] for k in order if k in current})
            namespace.update({k: v for k, v in current.items() if k not in order})
