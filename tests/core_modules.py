"""The six core modules, short name to dotted name, in build order: the one
table the tests and the benchmarks share (the pure-Python models are
`reference.<short name>`)."""

CORE_MODULES = {
    "size_attribution": "quellmark.analysis.size_attribution",
    "utilization_delta": "quellmark.diff.utilization_delta",
    "_ranking": "quellmark.diff.render_helpers._ranking",
    "placement": "quellmark.rules.evaluators.placement",
    "text_summary": "quellmark.outputs.text_summary",
    "table_export": "quellmark.outputs.table_export",
}


def native_and_model(native, model):
    """A fixture `impl` that is the native module, then its pure-Python model:
    a behaviour table using it runs over both."""
    import pytest

    @pytest.fixture(params=[pytest.param(native, id="native"), pytest.param(model, id="model")])
    def impl(request):
        return request.param

    return impl
