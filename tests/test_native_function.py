"""The native function objects look and behave like Python functions."""

import inspect
import pickle
import weakref

import pytest

import quellmark.analysis.size_attribution as sa


def test_function_attributes():
    f = sa.top_symbols_by_size
    assert f.__name__ == "top_symbols_by_size"
    assert f.__qualname__ == "top_symbols_by_size"
    assert f.__module__ == "quellmark.analysis.size_attribution"
    assert f.__doc__ is None
    assert f.__annotations__ == {}
    assert callable(f) and repr(f).startswith("<function top_symbols_by_size at 0x")
    assert weakref.ref(f)() is f


def test_signatures():
    assert str(inspect.signature(sa.top_symbols_by_size)) == "(symbols, *, limit=25)"
    assert str(inspect.signature(sa.compute_flash_ram_attribution)) == "(model)"
    assert str(inspect.signature(sa._identifier_tokens)) == "(value)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: sa.top_symbols_by_size([], 5),
         "top_symbols_by_size() takes exactly 1 positional argument (2 given)"),
        (lambda: sa.top_symbols_by_size(),
         "top_symbols_by_size() missing 1 required positional argument: 'symbols'"),
        (lambda: sa.top_symbols_by_size([], limt=3),
         "top_symbols_by_size() got an unexpected keyword argument 'limt'"),
        (lambda: sa.top_symbols_by_size([], symbols=[]),
         "top_symbols_by_size() got multiple values for argument 'symbols'"),
        (lambda: sa._identifier_tokens("a", "b"),
         "_identifier_tokens() takes exactly 1 positional argument (2 given)"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_binding_and_defaults():
    assert sa._identifier_tokens(value="A.b") == {"a", "b"}
    assert sa.top_symbols_by_size(symbols=[], limit=None) == []
    assert sa.top_symbols_by_size(iter([])) == []


def test_binds_as_a_method():
    class Holder:
        tokens = sa._identifier_tokens

        def lower(self):
            return "x.y"

    holder = Holder()
    assert holder.tokens() == {"x", "y"}
    assert Holder.tokens(holder) == {"x", "y"}
    assert Holder.__dict__["tokens"].__get__(None, Holder) is sa._identifier_tokens


def test_not_instantiable_and_pickled_by_reference():
    with pytest.raises(TypeError):
        type(sa.top_symbols_by_size)()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(sa.top_symbols_by_size, protocol)) is sa.top_symbols_by_size


def test_keyword_name_compared_like_the_interpreter_does():
    class Key(str):
        def __eq__(self, other):
            raise LookupError("compared")

        __hash__ = str.__hash__

    with pytest.raises(LookupError, match="compared"):
        sa._identifier_tokens(**{Key("value"): "x"})
    assert sa._identifier_tokens(**{str.__new__(type("K", (str,), {}), "value"): "A.b"}) == {"a", "b"}
