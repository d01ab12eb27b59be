"""Host objects that count what is done to them and can fail on cue.

Every operation that Python code could observe on these objects -- an
attribute read, ``==``, ``hash``, an ordering, a numeric conversion, text
formatting, ``lower()``, a mapping's ``get``/``items``, a step of iteration --
is reported to one shared `Tripwire` per call.  The tripwire logs it and, when
its count reaches ``k``, raises its own `Injected` instance from inside that
operation.  Running a call for k = 1, 2, ... therefore fails it at every point
at which host code runs, and the log is the exact sequence of those points.

Values keep their plain meaning (a `Val` of 5 behaves like 5, a `Text` like its
str), so the same inputs also give ordinary results when nothing fails.
Dunder lookups the interpreter makes on its own (``__class__`` for
``isinstance``) are not counted: they are not part of what a call reads.
"""

import operator


class Injected(Exception):
    """The failure a tripwire raises; each tripwire has its own instance."""


class Tripwire:
    def __init__(self, k=None):
        self.k = k
        self.count = 0
        self.log = []
        self.armed = True
        self.injected = Injected(k)

    def tick(self, what):
        if not self.armed:
            return
        self.count += 1
        self.log.append(what)
        if self.count == self.k:
            raise self.injected


def _is_dunder(name):
    return name[:2] == "__" and name[-2:] == "__"


def plain(x):
    """The plain value behind a counting value, read without counting."""
    if isinstance(x, Text):
        return x.plain
    if isinstance(x, Val):
        return x.v
    return x


class Computed:
    """An attribute value computed (by calling fn) at every read."""

    def __init__(self, fn):
        self.fn = fn


class Host:
    """An attribute bag; every non-dunder attribute read is counted."""

    def __init__(self, tw, label, **attrs):
        object.__setattr__(self, "_Host__state", (tw, label, attrs))

    def __getattribute__(self, name):
        if _is_dunder(name):
            return object.__getattribute__(self, name)
        tw, label, attrs = object.__getattribute__(self, "_Host__state")
        tw.tick(f"{label}.{name}")
        try:
            value = attrs[name]
        except KeyError:
            raise AttributeError(f"{label!r} has no attribute {name!r}") from None
        return value.fn() if isinstance(value, Computed) else value

    def __setattr__(self, name, value):
        object.__getattribute__(self, "_Host__state")[2][name] = value

    def __repr__(self):
        return f"<{object.__getattribute__(self, '_Host__state')[1]}>"


def host_attrs(host):
    """The attribute dict of a Host, for tests that rewire it."""
    return object.__getattribute__(host, "_Host__state")[2]


def host_label(host):
    return object.__getattribute__(host, "_Host__state")[1]


class Val:
    """A counting scalar: compares, hashes, converts and formats like `v`."""

    __slots__ = ("tw", "label", "v")

    def __init__(self, tw, label, v):
        self.tw = tw
        self.label = label
        self.v = v

    def _t(self, op):
        self.tw.tick(f"{self.label} {op}")

    def __eq__(self, other):
        self._t("==")
        return self.v == plain(other)

    def __ne__(self, other):
        self._t("!=")
        return self.v != plain(other)

    def __lt__(self, other):
        self._t("<")
        return self.v < plain(other)

    def __le__(self, other):
        self._t("<=")
        return self.v <= plain(other)

    def __gt__(self, other):
        self._t(">")
        return self.v > plain(other)

    def __ge__(self, other):
        self._t(">=")
        return self.v >= plain(other)

    def __hash__(self):
        self._t("hash")
        return hash(self.v)

    def __bool__(self):
        self._t("bool")
        return bool(self.v)

    def __float__(self):
        self._t("float")
        return float(self.v)

    def __int__(self):
        self._t("int")
        return int(self.v)

    def __index__(self):
        self._t("index")
        return operator.index(self.v)

    def __str__(self):
        self._t("str")
        return str(self.v)

    def __format__(self, format_spec):
        self._t(f"format{format_spec!r}")
        return format(self.v, format_spec)

    def __add__(self, other):
        self._t("+")
        return Val(self.tw, self.label + "+", self.v + plain(other))

    def __radd__(self, other):
        self._t("r+")
        return Val(self.tw, self.label + "+", plain(other) + self.v)

    def __mul__(self, other):
        self._t("*")
        return Val(self.tw, self.label + "*", self.v * plain(other))

    def __rmul__(self, other):
        self._t("r*")
        return Val(self.tw, self.label + "*", plain(other) * self.v)

    def __neg__(self):
        self._t("neg")
        return Val(self.tw, "-" + self.label, -self.v)

    def __repr__(self):
        return f"Val({self.label}={self.v!r})"


class Text(str):
    """A counting str: equality, hashing, ordering, truth, `in`, str(),
    format() and lower() are counted; lower() gives another Text."""

    def __new__(cls, tw, label, s):
        self = super().__new__(cls, s)
        self.tw = tw
        self.label = label
        self.plain = str.__str__(self)
        return self

    def _t(self, op):
        self.tw.tick(f"{self.label} {op}")

    def lower(self):
        self._t("lower")
        return Text(self.tw, self.label + ".lower", self.plain.lower())

    def __eq__(self, other):
        self._t("==")
        return self.plain == plain(other)

    def __ne__(self, other):
        self._t("!=")
        return self.plain != plain(other)

    def __lt__(self, other):
        self._t("<")
        return self.plain < plain(other)

    def __le__(self, other):
        self._t("<=")
        return self.plain <= plain(other)

    def __gt__(self, other):
        self._t(">")
        return self.plain > plain(other)

    def __ge__(self, other):
        self._t(">=")
        return self.plain >= plain(other)

    def __hash__(self):
        self._t("hash")
        return hash(self.plain)

    def __bool__(self):
        self._t("bool")
        return bool(self.plain)

    def __contains__(self, part):
        self._t("in")
        return plain(part) in self.plain

    def __str__(self):
        self._t("str")
        return self.plain

    def __format__(self, format_spec):
        self._t(f"format{format_spec!r}")
        return format(self.plain, format_spec)

    def __repr__(self):
        return f"Text({self.label}={self.plain!r})"


class SeqIter:
    def __init__(self, seq):
        self.seq = seq
        self.i = 0

    def __iter__(self):
        return self

    def __next__(self):
        self.seq.tw.tick(f"{self.seq.label} next")
        items = self.seq.items
        if self.i >= len(items):
            raise StopIteration
        item = items[self.i]
        self.i += 1
        return item


class Seq:
    """A custom iterable (no length); iter() and every next() are counted.
    `items` is walked live, so callbacks may change it mid-walk."""

    def __init__(self, tw, label, items):
        self.tw = tw
        self.label = label
        self.items = list(items)

    def __iter__(self):
        self.tw.tick(f"{self.label} iter")
        return SeqIter(self)

    def __repr__(self):
        return f"Seq({self.label})"


class SizedSeq(Seq):
    """A Seq that also has a counted length."""

    def __len__(self):
        self.tw.tick(f"{self.label} len")
        return len(self.items)


class List(list):
    """A list subclass whose iteration, length and indexing are counted."""

    def __init__(self, tw, label, items):
        super().__init__(items)
        self.tw = tw
        self.label = label

    def __iter__(self):
        self.tw.tick(f"{self.label} iter")
        return super().__iter__()

    def __len__(self):
        self.tw.tick(f"{self.label} len")
        return super().__len__()

    def __getitem__(self, index):
        self.tw.tick(f"{self.label}[]")
        return super().__getitem__(index)


class Dict(dict):
    """A dict subclass whose `get` is counted."""

    def __init__(self, tw, label, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.tw = tw
        self.label = label

    def get(self, key, default=None):
        self.tw.tick(f"{self.label}.get({plain(key)!r})")
        return super().get(key, default)


class Table:
    """A mapping-like object that is no dict: only `get`, `items` and its
    truth value, all counted.  Keys are matched by their plain value without
    touching the key objects; `items()` gives a counting iterable of pairs."""

    def __init__(self, tw, label, pairs, items=None):
        self.tw = tw
        self.label = label
        self.pairs = list(pairs)
        # What items() yields, when it is to be other than the pairs.
        self.yielded = self.pairs if items is None else list(items)

    def get(self, key, default=None):
        self.tw.tick(f"{self.label}.get({plain(key)!r})")
        wanted = plain(key)
        for k, v in reversed(self.pairs):
            if plain(k) == wanted:
                return v
        return default

    def items(self):
        self.tw.tick(f"{self.label}.items")
        return Seq(self.tw, f"{self.label}.items()", self.yielded)

    def __bool__(self):
        self.tw.tick(f"{self.label} bool")
        return bool(self.pairs)

    def __repr__(self):
        return f"Table({self.label})"


def counted(tw, label, fn):
    """fn, with each call counted before it runs."""

    def call(*args, **kwargs):
        tw.tick(f"{label}()")
        return fn(*args, **kwargs)

    call.__name__ = call.__qualname__ = label
    return call


def snapshot(x, _depth=0):
    """Comparable plain data for a result, without counting anything (call it
    with the tripwire disarmed).  Counting objects are named by their label,
    so results built from the same inputs compare equal across modules."""
    if _depth > 20:
        return "..."
    if isinstance(x, Text):
        return ("Text", x.label, x.plain)
    if isinstance(x, Val):
        return ("Val", x.label, repr(x.v))
    if isinstance(x, Host):
        return ("Host", host_label(x))
    if isinstance(x, Seq):
        return ("Seq", x.label)
    fields = getattr(type(x), "__dataclass_fields__", None)
    if fields is not None:
        return (type(x).__qualname__,) + tuple(
            (name, snapshot(getattr(x, name), _depth + 1)) for name in fields
        )
    if isinstance(x, dict):
        return (type(x).__name__, [(snapshot(k, _depth + 1), snapshot(v, _depth + 1)) for k, v in x.items()])
    if isinstance(x, (list, tuple)):
        return (type(x).__name__, [snapshot(v, _depth + 1) for v in x])
    if isinstance(x, (set, frozenset)):
        return (type(x).__name__, sorted(repr(snapshot(v, _depth + 1)) for v in x))
    if isinstance(x, float):
        return ("float", repr(x))
    if isinstance(x, (str, int, bool, type(None), bytes)):
        return (type(x).__name__, x)
    return (type(x).__name__, repr(x))
