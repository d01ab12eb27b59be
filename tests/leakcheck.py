"""assert_no_leak: many calls on fresh inputs leave memory and references as
they were.

A call that forgets to release a reference either keeps a fresh object alive
(traced memory grows with the number of calls) or leaves a long-lived object's
reference count higher (the count drifts).  `assert_no_leak` checks both:
after a warm-up that fills the interpreter's caches, it records tracemalloc's
traced memory and the reference count of every watched object, makes `n` more
calls, and compares.

Watched objects: whatever the caller passes in `watch` (typically inputs that
live across the calls), everything reachable from them, and for each module in
`modules` the values of its namespace, the defaults of its functions and the
attributes of its classes.  Immortal objects (small ints, interned strings,
None, ... in 3.12) have a fixed reference count that no leak can change, so
they are left out rather than checked in vain.
"""

import gc
import inspect
import sys
import tracemalloc
import types

# An immortal object's reference count reads as 2**32 - 1 in CPython 3.12.
_IMMORTAL_REFCOUNT = 2**31


def is_immortal(obj):
    return sys.getrefcount(obj) >= _IMMORTAL_REFCOUNT


def module_constants(*modules):
    """(label, object) for the values of each module's namespace, the
    defaults of its own functions and the attributes of its own classes."""
    found = []

    def defaults(label, fn):
        try:
            signature = inspect.signature(fn)
        except (TypeError, ValueError):
            return
        for p in signature.parameters.values():
            if p.default is not p.empty:
                found.append((f"{label} default {p.name}", p.default))

    for mod in modules:
        for name, value in vars(mod).items():
            label = f"{mod.__name__}.{name}"
            found.append((label, value))
            if getattr(value, "__module__", None) != mod.__name__:
                continue
            if isinstance(value, type):
                for attr, member in vars(value).items():
                    found.append((f"{label}.{attr}", member))
                    if callable(member) and not isinstance(member, type):
                        defaults(f"{label}.{attr}", member)
            elif callable(value):
                defaults(label, value)
    return found


_OPAQUE = (type, types.ModuleType, types.FunctionType, types.BuiltinFunctionType, types.FrameType)


def reachable(roots, limit=5000):
    """Objects reachable from roots through containers and instance state
    (not through types, modules or functions), at most `limit` of them."""
    seen = {}
    stack = list(roots)
    while stack and len(seen) < limit:
        obj = stack.pop()
        if id(obj) in seen:
            continue
        seen[id(obj)] = obj
        if not isinstance(obj, _OPAQUE):
            stack.extend(gc.get_referents(obj))
    return list(seen.values())


def returns(result, exc):
    """The default expectation: every call returns."""
    if exc is not None:
        raise AssertionError(f"the call raised {exc!r}") from exc


def raises(*types_):
    def expect(result, exc):
        if not isinstance(exc, types_):
            raise AssertionError(f"expected {types_}, got result {result!r} / exception {exc!r}") from exc

    return expect


def either(result, exc):
    """Success and error paths mixed: anything but a crash will do."""


def assert_no_leak(fn, make_args, n=200, warmup=None, expect=returns, watch=(), modules=(), slack=4096):
    """Call fn(*args, **kwargs) for (args, kwargs) = make_args(i), i = 0, 1, ...:
    `warmup` calls first (default n // 2, at least 20), then n measured ones.
    `expect(result, exc)` checks each outcome.  Fails if traced memory grew by
    more than `slack` bytes over the measured calls (and again over n more, if
    it did), or if the reference count of a watched object changed."""
    warmup = max(20, n // 2) if warmup is None else warmup

    def one(i):
        args, kwargs = make_args(i)
        try:
            result = fn(*args, **kwargs)
        except Exception as exc:
            expect(None, exc)
        else:
            expect(result, None)

    labelled = [(f"watched[{i}]", obj) for i, obj in enumerate(watch)]
    labelled += [(f"reachable from watched: {type(o).__name__}", o) for o in reachable(watch)]
    labelled += module_constants(*modules)
    watched = [(label, obj) for label, obj in labelled if not is_immortal(obj)]

    for i in range(warmup):
        one(i)

    started = not tracemalloc.is_tracing()
    if started:
        tracemalloc.start()
    try:
        gc.collect()
        counts_before = [sys.getrefcount(obj) for _, obj in watched]
        memory_before = tracemalloc.get_traced_memory()[0]
        for i in range(warmup, warmup + n):
            one(i)
        gc.collect()
        memory_after = tracemalloc.get_traced_memory()[0]
        if memory_after - memory_before > slack:
            # A leak grows again over the next n calls; a one-off does not:
            # a table of the interpreter that the calls share (3.13's
            # interned strings, which pathlib adds to and drops from on every
            # call) is rebuilt once in a while, at the size the whole run
            # made it.  Measure a second window before calling it a leak.
            memory_before = tracemalloc.get_traced_memory()[0]
            for i in range(warmup + n, warmup + 2 * n):
                one(i)
            gc.collect()
            memory_after = tracemalloc.get_traced_memory()[0]
        counts_after = [sys.getrefcount(obj) for _, obj in watched]
    finally:
        if started:
            tracemalloc.stop()

    drifted = [
        f"{label} ({type(obj).__name__} {_short(obj)}): {before} -> {after}"
        for (label, obj), before, after in zip(watched, counts_before, counts_after)
        if before != after
    ]
    assert not drifted, "reference counts changed over {} calls:\n  {}".format(n, "\n  ".join(drifted))
    growth = memory_after - memory_before
    assert growth <= slack, f"traced memory grew by {growth} bytes over {n} calls ({growth / n:.1f} per call)"
    return growth


def _short(obj):
    text = repr(obj)
    return text if len(text) < 60 else text[:57] + "..."


def traced_growth(fn, rounds, warmup=200):
    """Traced memory growth over `rounds` calls of fn(i), measured after
    `warmup` calls have filled the interpreter's caches; cycles (tracebacks)
    are collected before each reading."""
    for i in range(warmup):
        fn(i)
    gc.collect()
    tracemalloc.start()
    try:
        fn(warmup)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for i in range(warmup + 1, warmup + 1 + rounds):
            fn(i)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
