import os
import sys

import pytest

# The pure-Python models live in tests/reference/ and import as `reference.*`.
_TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if _TESTS_DIR not in sys.path:
    sys.path.insert(0, _TESTS_DIR)

_NATIVE = (
    "quellmark.analysis.size_attribution",
    "quellmark.diff.utilization_delta",
    "quellmark.diff.render_helpers._ranking",
    "quellmark.rules.evaluators.placement",
    "quellmark.outputs.text_summary",
    "quellmark.outputs.table_export",
)


@pytest.fixture(autouse=True)
def _namespaces_in_load_order():
    """A name a test deletes comes back at the end of its module's namespace;
    put each native module's namespace back in load order, so that the tests
    that check that order pass whichever tests ran before them."""
    orders = {name: list(vars(sys.modules[name])) for name in _NATIVE if name in sys.modules}
    yield
    for name, order in orders.items():
        namespace = vars(sys.modules[name])
        if list(namespace) != order:
            current = dict(namespace)
            namespace.clear()
            namespace.update({k: current[k] for k in order if k in current})
            namespace.update({k: v for k, v in current.items() if k not in order})
