"""The MEMORY block of a GNU ld linker script, as regions.

The native tokenizer (`_readers.script_tokens`) turns the bytes into tokens in
one pass; this walks them once.  It reads what decides the memory map and
skips the rest of the script:

- `MEMORY { NAME (attributes) : ORIGIN = expr, LENGTH = expr ... }`, with
  `org`/`o` and `len`/`l` for the keywords, as often as the script has it;
- symbol assignments at the top level (`NAME = expr;`, `+=` and the like,
  `PROVIDE`, `HIDDEN`, `PROVIDE_HIDDEN`), which later expressions may use;
- `INCLUDE file`, at the top level or inside MEMORY, relative to the folder of
  the script that names it;
- expressions: numbers in hex (`0x`), octal (leading `0`) and decimal with an
  optional `K` or `M` suffix; `+ - * / % & | ^ << >>`, comparisons, `&& ||`,
  unary `- ~ !`, `?:` and parentheses; `ORIGIN(r)`/`LENGTH(r)` of regions
  declared earlier, `DEFINED(s)`, `MIN`, `MAX`, `ABSOLUTE` and two-argument
  `ALIGN`.  Arithmetic is on 64-bit unsigned values, as ld's.

What cannot be evaluated (the location counter, `SIZEOF`, an unknown symbol)
is a LoadError naming the file and line, but only where MEMORY needs it: an
assignment nobody reads may say anything.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

from quellmark.toolchains import _readers
from quellmark.toolchains.errors import LoadError
from quellmark.toolchains.records import RegionRecord

NAME, NUMBER, STRING, OP, FILE = 0, 1, 2, 3, 4
MASK = (1 << 64) - 1
MAX_INCLUDE_DEPTH = 16

_ORIGIN_WORDS = frozenset(("ORIGIN", "org", "o"))
_LENGTH_WORDS = frozenset(("LENGTH", "len", "l"))
_ASSIGN_OPS = frozenset(("=", "+=", "-=", "*=", "/=", "<<=", ">>=", "&=", "|="))
_PROVIDE_WORDS = frozenset(("PROVIDE", "HIDDEN", "PROVIDE_HIDDEN"))
# The first word of a linker script, for telling one from a regions file.
COMMAND_WORDS = frozenset((
    "MEMORY", "SECTIONS", "INCLUDE", "ENTRY", "OUTPUT_FORMAT", "OUTPUT_ARCH", "SEARCH_DIR", "GROUP", "INPUT",
    "PHDRS", "TARGET", "OUTPUT", "EXTERN", "REGION_ALIAS", "PROVIDE", "PROVIDE_HIDDEN", "HIDDEN", "ASSERT",
    "STARTUP", "NOCROSSREFS", "FORCE_COMMON_ALLOCATION", "INHIBIT_COMMON_ALLOCATION", "VERSION",
    "INSERT",
))
# Binary operators by precedence, loosest first (as in C, which ld follows).
_BINARY: tuple[frozenset[str], ...] = (
    frozenset(("||",)), frozenset(("&&",)), frozenset(("|",)), frozenset(("^",)), frozenset(("&",)),
    frozenset(("==", "!=")), frozenset(("<", "<=", ">", ">=")), frozenset(("<<", ">>")), frozenset(("+", "-")),
    frozenset(("*", "/", "%")),
)


def looks_like_script(data: bytes) -> bool:
    """Whether `data` reads as a linker script rather than a regions file: it
    opens with a /* comment */ or a script command, or its first line is a
    statement ending in ';' (TOML has none)."""
    text = data.lstrip(b"\xef\xbb\xbf \t\r\n")
    if text.startswith(b"/*"):
        return True
    end = 0
    while end < len(text) and (chr(text[end]).isalnum() or text[end] in b"_.$"):
        end += 1
    if text[:end].decode("ascii", "replace") in COMMAND_WORDS:
        return True
    first_line = text.split(b"\n", 1)[0].rstrip()
    return first_line.endswith(b";") and not first_line.startswith((b"[", b"#"))


@dataclass(slots=True)
class _Token:
    kind: int
    text: str
    line: int
    file: str


class _Unknown:
    """A symbol whose value could not be worked out: an error if read."""

    __slots__ = ("error",)

    def __init__(self, error: LoadError) -> None:
        self.error = error


class _Cannot(Exception):
    """An expression that cannot be evaluated here (raised as LoadError at its line)."""


class ScriptReader:
    def __init__(self, read: Callable[[Path], bytes]) -> None:
        self._read = read
        self.regions: list[RegionRecord] = []
        self._by_name: dict[str, RegionRecord] = {}
        self._symbols: dict[str, int | _Unknown] = {}

    # -- tokens --------------------------------------------------------------

    def _tokens(self, data: bytes, source: str) -> list[_Token]:
        try:
            raw = _readers.script_tokens(data, source)
        except _readers.ReadError as exc:
            raise LoadError(source, exc.problem if exc.line is None else f"line {exc.line}: {exc.problem}") from None
        return [_Token(kind, text, line, source) for kind, text, line in raw]

    def read(self, data: bytes, source: str, folder: Path, depth: int = 0) -> None:
        self._statements(self._tokens(data, source), folder, depth)

    def _include(self, at: _Token, folder: Path, depth: int) -> tuple[list[_Token], Path]:
        if depth >= MAX_INCLUDE_DEPTH:
            raise self._error(at, f"INCLUDE nested more than {MAX_INCLUDE_DEPTH} deep (does it include itself?)")
        if not at.text or "\x00" in at.text:
            raise self._error(at, "INCLUDE names no file that can be opened")
        path = Path(at.text)
        if not path.is_absolute():
            path = folder / path
        try:
            data = self._read(path)
        except LoadError as exc:
            raise self._error(at, f"INCLUDE {at.text}: {exc.problem}") from None
        except (OSError, ValueError) as exc:  # a name the file system refuses
            raise self._error(at, f"INCLUDE {at.text}: {exc}") from None
        return self._tokens(data, str(path)), path.parent

    @staticmethod
    def _error(at: _Token, problem: str) -> LoadError:
        return LoadError(at.file, f"line {at.line}: {problem}")

    # -- statements ----------------------------------------------------------

    def _statements(self, tokens: list[_Token], folder: Path, depth: int) -> None:
        i, n = 0, len(tokens)
        while i < n:
            t = tokens[i]
            nxt = tokens[i + 1] if i + 1 < n else None
            if t.kind == NAME and t.text == "MEMORY" and nxt is not None and nxt.text == "{":
                i = self._memory(tokens, i + 2, folder, depth)
            elif t.kind == NAME and t.text == "INCLUDE" and nxt is not None and nxt.kind == FILE:
                included, where = self._include(nxt, folder, depth)
                self._statements(included, where, depth + 1)
                i += 2
            elif t.kind == NAME and nxt is not None and nxt.kind == OP and nxt.text in _ASSIGN_OPS:
                i = self._assignment(tokens, i)
            elif (t.kind == NAME and t.text in _PROVIDE_WORDS and nxt is not None and nxt.text == "("
                  and i + 3 < n and tokens[i + 2].kind == NAME and tokens[i + 3].text in _ASSIGN_OPS):
                i = self._assignment(tokens, i + 2, provide=True)
            elif t.kind == OP and t.text in ("{", "("):
                i = _skip_group(tokens, i)
            else:
                i += 1

    def _assignment(self, tokens: list[_Token], i: int, *, provide: bool = False) -> int:
        name, op = tokens[i].text, tokens[i + 1].text
        end = i + 2
        depth = 0
        while end < len(tokens) and not (depth == 0 and tokens[end].kind == OP and tokens[end].text == ";"):
            if tokens[end].kind == OP and tokens[end].text in ("(", "{"):
                depth += 1
            elif tokens[end].kind == OP and tokens[end].text in (")", "}"):
                if depth == 0:
                    break  # the end of PROVIDE(...), or of an unclosed statement
                depth -= 1
            end += 1
        if provide and name in self._symbols:
            return end + 1  # PROVIDE only defines what is not defined already
        value: int | _Unknown
        try:
            result = self._evaluate(tokens[i + 2:end], tokens[i])
            value = result if op == "=" else _apply(op[:-1], self._value(name, tokens[i]), result)
        except _Cannot as exc:
            value = _Unknown(self._error(tokens[i], f"cannot evaluate {name}: {exc}"))
        except LoadError as exc:
            value = _Unknown(exc)
        self._symbols[name] = value
        return end + 1

    def _memory(self, tokens: list[_Token], i: int, folder: Path, depth: int) -> int:
        """Region lines from i up to the closing brace; returns the index after it."""
        n = len(tokens)
        while i < n:
            t = tokens[i]
            if t.text == "}" and t.kind == OP:
                return i + 1
            if t.kind == NAME and t.text == "INCLUDE" and i + 1 < n and tokens[i + 1].kind == FILE:
                included, where = self._include(tokens[i + 1], folder, depth)
                included.append(_Token(OP, "}", included[-1].line if included else 1, tokens[i + 1].text))
                self._memory(included, 0, where, depth + 1)
                i += 2
                continue
            if t.kind != NAME:
                raise self._error(t, f"expected a region name in MEMORY, found {t.text!r}")
            i = self._region(tokens, i)
        raise self._error(tokens[-1] if tokens else _Token(OP, "", 1, "?"), "MEMORY block is never closed")

    def _region(self, tokens: list[_Token], i: int) -> int:
        name_token = tokens[i]
        i += 1
        attributes = None
        if i < len(tokens) and tokens[i].text == "(":
            close = i + 1
            while close < len(tokens) and tokens[close].text != ")":
                close += 1
            if close >= len(tokens):
                raise self._error(tokens[i], f"attributes of region {name_token.text} are never closed")
            attributes = "".join(t.text for t in tokens[i + 1:close])
            i = close + 1
        i = self._expect(tokens, i, ":", name_token)
        origin, i = self._keyword_value(tokens, i, _ORIGIN_WORDS, "ORIGIN", name_token)
        if i < len(tokens) and tokens[i].text == ",":
            i += 1
        length, i = self._keyword_value(tokens, i, _LENGTH_WORDS, "LENGTH", name_token)
        if i < len(tokens) and tokens[i].text == ",":
            i += 1
        if name_token.text in self._by_name:
            raise self._error(name_token, f"region {name_token.text} is declared twice")
        region = RegionRecord(name=name_token.text, origin=origin, length=length, attributes=attributes)
        self.regions.append(region)
        self._by_name[region.name] = region
        return i

    def _expect(self, tokens: list[_Token], i: int, text: str, near: _Token) -> int:
        if i >= len(tokens) or tokens[i].text != text:
            found = repr(tokens[i].text) if i < len(tokens) else "the end of the file"
            raise self._error(tokens[i] if i < len(tokens) else near,
                              f"expected {text!r} in region {near.text}, found {found}")
        return i + 1

    def _keyword_value(self, tokens: list[_Token], i: int, words: frozenset[str], label: str,
                       region: _Token) -> tuple[int, int]:
        if i >= len(tokens) or tokens[i].kind != NAME or tokens[i].text not in words:
            found = repr(tokens[i].text) if i < len(tokens) else "the end of the file"
            raise self._error(tokens[i] if i < len(tokens) else region,
                              f"expected {label} = ... in region {region.text}, found {found}")
        keyword = tokens[i]
        i = self._expect(tokens, i + 1, "=", region)
        parser = _Parser(self, tokens, i)
        try:
            value = parser.expression()
        except _Cannot as exc:
            raise self._error(keyword, f"cannot evaluate the {label} of region {region.text}: {exc}") from None
        return value, parser.i

    # -- values --------------------------------------------------------------

    def _evaluate(self, tokens: list[_Token], at: _Token) -> int:
        parser = _Parser(self, tokens, 0)
        try:
            value = parser.expression()
            if parser.i != len(tokens):
                raise _Cannot(f"unexpected {tokens[parser.i].text!r}")
        except _Cannot as exc:
            raise self._error(at, f"cannot evaluate {at.text}: {exc}") from None
        return value

    def _value(self, name: str, at: _Token) -> int:
        value = self._symbols.get(name)
        if value is None:
            raise _Cannot(f"{name} is not assigned before this point")
        if isinstance(value, _Unknown):
            raise _Cannot(f"{name} has no value here ({value.error.problem})")
        return value

    def region(self, name: str) -> RegionRecord:
        region = self._by_name.get(name)
        if region is None:
            raise _Cannot(f"no region {name} is declared before this point")
        return region

    def defined(self, name: str) -> bool:
        return name in self._symbols


def _skip_group(tokens: list[_Token], i: int) -> int:
    """The index after the bracket group that opens at i (or the end)."""
    depth = 0
    while i < len(tokens):
        text = tokens[i].text
        if tokens[i].kind == OP and text in ("{", "("):
            depth += 1
        elif tokens[i].kind == OP and text in ("}", ")"):
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return i


def number(text: str) -> int:
    """A number as ld writes it: 0x hex, leading-0 octal or decimal, with an
    optional K (x1024) or M (x1024*1024) suffix."""
    scale = 1
    if text[-1:] in ("K", "k"):
        scale, text = 1024, text[:-1]
    elif text[-1:] in ("M", "m"):
        scale, text = 1024 * 1024, text[:-1]
    if text[:2] in ("0x", "0X"):
        digits, base = text[2:], 16
    elif len(text) > 1 and text[0] == "0":
        digits, base = text[1:], 8
    else:
        digits, base = text, 10
    if not digits or "_" in digits:
        raise ValueError(text)
    return (int(digits, base) * scale) & MASK


def _apply(op: str, a: int, b: int) -> int:
    if op in ("/", "%") and b == 0:
        raise _Cannot("division by zero")
    match op:
        case "+": return (a + b) & MASK
        case "-": return (a - b) & MASK
        case "*": return (a * b) & MASK
        case "/": return a // b
        case "%": return a % b
        case "&": return a & b
        case "|": return a | b
        case "^": return a ^ b
        case "<<": return (a << b) & MASK if b < 64 else 0
        case ">>": return a >> b if b < 64 else 0
        case "==": return int(a == b)
        case "!=": return int(a != b)
        case "<": return int(a < b)
        case "<=": return int(a <= b)
        case ">": return int(a > b)
        case ">=": return int(a >= b)
        case "&&": return int(bool(a) and bool(b))
        case "||": return int(bool(a) or bool(b))
    raise _Cannot(f"unknown operator {op!r}")


class _Parser:
    """Recursive descent over tokens[i:], stopping at the first token that
    cannot continue the expression (a ',', ';', the next region's name)."""

    def __init__(self, reader: ScriptReader, tokens: list[_Token], i: int) -> None:
        self.reader = reader
        self.tokens = tokens
        self.i = i
        self.skipping = 0  # inside the branch of a ?: that is not taken: parsed, not evaluated

    def _peek(self) -> _Token | None:
        return self.tokens[self.i] if self.i < len(self.tokens) else None

    def _take(self, text: str) -> bool:
        t = self._peek()
        if t is not None and t.kind == OP and t.text == text:
            self.i += 1
            return True
        return False

    def _need(self, text: str) -> None:
        if not self._take(text):
            t = self._peek()
            raise _Cannot(f"expected {text!r}, found {t.text!r}" if t else f"expected {text!r} at the end")

    def expression(self) -> int:
        condition = self._binary(0)
        if self._take("?"):
            a = self._branch(bool(condition))
            self._need(":")
            b = self._branch(not condition)
            return a if condition else b
        return condition

    def _branch(self, taken: bool) -> int:
        if taken:
            return self.expression()
        self.skipping += 1
        try:
            self.expression()
        finally:
            self.skipping -= 1
        return 0

    def _binary(self, level: int) -> int:
        if level == len(_BINARY):
            return self._unary()
        value = self._binary(level + 1)
        while True:
            t = self._peek()
            if t is None or t.kind != OP or t.text not in _BINARY[level]:
                return value
            self.i += 1
            right = self._binary(level + 1)
            value = 0 if self.skipping else _apply(t.text, value, right)

    def _unary(self) -> int:
        if self._take("-"):
            return -self._unary() & MASK
        if self._take("~"):
            return ~self._unary() & MASK
        if self._take("!"):
            return int(not self._unary())
        if self._take("+"):
            return self._unary()
        return self._primary()

    def _primary(self) -> int:
        t = self._peek()
        if t is None:
            raise _Cannot("the expression ends early")
        self.i += 1
        if t.kind == NUMBER:
            try:
                return number(t.text)
            except ValueError:
                raise _Cannot(f"{t.text!r} is not a number") from None
        if t.kind == OP and t.text == "(":
            value = self.expression()
            self._need(")")
            return value
        if t.kind == NAME:
            if t.text == ".":
                raise _Cannot("the location counter '.' has no value outside SECTIONS")
            nxt = self._peek()
            if nxt is not None and nxt.kind == OP and nxt.text == "(":
                return self._call(t)
            return 0 if self.skipping else self.reader._value(t.text, t)
        raise _Cannot(f"unexpected {t.text!r}")

    def _name_argument(self) -> str:
        t = self._peek()
        if t is None or t.kind not in (NAME, STRING):
            raise _Cannot("expected a name")
        self.i += 1
        return t.text

    def _call(self, function: _Token) -> int:
        self._need("(")
        name = function.text
        if name in ("ORIGIN", "LENGTH"):
            argument = self._name_argument()
            self._need(")")
            if self.skipping:
                return 0
            region = self.reader.region(argument)
            return region.origin if name == "ORIGIN" else region.length
        if name == "DEFINED":
            symbol = self._name_argument()
            self._need(")")
            return int(self.reader.defined(symbol))
        if name not in ("MIN", "MAX", "ABSOLUTE", "ALIGN"):
            raise _Cannot(f"{name}() has no value in MEMORY (only ORIGIN, LENGTH, DEFINED, MIN, MAX, ABSOLUTE "
                          "and ALIGN(value, align))")
        args = [self.expression()]
        while self._take(","):
            args.append(self.expression())
        self._need(")")
        if name in ("MIN", "MAX") and len(args) == 2:
            return min(args) if name == "MIN" else max(args)
        if name == "ABSOLUTE" and len(args) == 1:
            return args[0]
        if self.skipping:
            return 0
        if name == "ALIGN" and len(args) == 2:
            value, align = args
            if align == 0 or align & (align - 1):
                raise _Cannot(f"ALIGN to {align}, which is not a power of two")
            return (value + align - 1) & ~(align - 1) & MASK
        raise _Cannot(f"{name}() takes {'one argument' if name == 'ABSOLUTE' else 'two arguments'} here")


def read_script(data: bytes, source: str, folder: Path, read: Callable[[Path], bytes]) -> list[RegionRecord]:
    """The regions the MEMORY blocks of the script in `data` declare, in
    order.  `folder` is where INCLUDE looks; `read` reads an included file
    (raising LoadError)."""
    reader = ScriptReader(read)
    reader.read(data, source, folder)
    if not reader.regions:
        raise LoadError(source, "a linker script without a MEMORY block (it declares no regions)")
    return reader.regions
