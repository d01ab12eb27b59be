"""Worst-case stack per entry point, from GCC's own stack files.

`-fstack-usage` writes each function's frame to a ``.su`` file and
``-fcallgraph-info=su`` the call graph with those frames to a ``.ci`` file,
one of each per object. `read_dirs` reads every such file under the
directories given (the native scanners in `_readers` do the parsing);
`analyse` joins them with the ELF image and computes, for each root (the
entry point, ``main``, each vector-table handler, each task given), the
deepest path and its byte sum. docs/stack.md states the rules.

Functions are keyed by their ``.ci`` title, which is the ELF symbol name; a
static function's title is ``UNIT:NAME`` (its unit's source path before the
symbol name), since two units may each have one of a name. Recursion is
found by strongly connected components (Tarjan's algorithm, iterative), and
each function's worst case is computed once, callees first, so the whole
graph costs time linear in its size.
"""

from __future__ import annotations

import os
from collections import deque
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass, field

from quellmark.toolchains import _readers
from quellmark.toolchains.elf import EM_ARM, ElfImage

INDIRECT = "__indirect_call"
MAX_REASONS = 10  # per root
ENTRY_NAMES = ("Reset_Handler",)
VECTOR_SECTIONS = (".isr_vector", ".vectors")
STACK_SECTIONS = (".stack", ".stack_dummy")
STACK_SYMBOLS = ("_Min_Stack_Size", "__stack_size__", "__STACK_SIZE", "_stack_size")
HEAP_STACK_SECTION = "._user_heap_stack"
HEAP_SYMBOL = "_Min_Heap_Size"
# The registers a Cortex-M core pushes on exception entry: 8 words, or 26
# with the floating-point context.
EXCEPTION_FRAME = 32
EXCEPTION_FRAME_FPU = 104


class StackError(ValueError):
    """Stack files or options that cannot be used; the text is one line."""


# -- reading ----------------------------------------------------------------------

@dataclass(slots=True)
class SuLine:
    file: str
    line: int
    column: int
    function: str
    frame: int
    qualifier: str
    source: str  # the .su file and line, for errors
    number: int


@dataclass(slots=True)
class CiNode:
    title: str
    name: str
    file: str | None
    line: int
    column: int
    frame: int | None
    qualifier: str | None
    ellipse: bool
    source: str
    number: int


@dataclass
class CiGraph:
    unit: str  # the graph's title: the unit's source path
    source: str  # the .ci file
    nodes: list[CiNode]
    edges: list[tuple[str, str]]


@dataclass
class StackFiles:
    """The stack files under one or more directories, by directory."""

    su: dict[str, list[SuLine]] = field(default_factory=dict)
    ci: dict[str, list[CiGraph]] = field(default_factory=dict)

    @property
    def directories(self) -> list[str]:
        return list(dict.fromkeys([*self.su, *self.ci]))


def read_dirs(directories: Iterable[str], option: str = "--stack-usage") -> StackFiles:
    """Every .su and .ci file under each directory (StackError for a
    directory without any, or a file that cannot be read)."""
    files = StackFiles()
    for directory in directories:
        if not os.path.isdir(directory):
            raise StackError(f"{option} {directory}: not a directory")
        found: list[str] = []
        for root, dirs, names in os.walk(directory):
            dirs.sort()
            found += [os.path.join(root, n) for n in sorted(names) if n.endswith((".su", ".ci"))]
        if not found:
            raise StackError(f"{option} {directory}: no .su or .ci files in it")
        su = files.su.setdefault(directory, [])
        ci = files.ci.setdefault(directory, [])
        for path in found:
            try:
                with open(path, "rb") as handle:
                    data = handle.read()
            except OSError as exc:
                raise StackError(f"{path}: cannot read file: {exc.strerror or exc}") from None
            try:
                if path.endswith(".su"):
                    su += [SuLine(*row[:6], path, row[6]) for row in _readers.read_su(data, path)]
                else:
                    unit, nodes, edges = _readers.read_ci(data, path)
                    ci.append(CiGraph(unit or path, path, [CiNode(*row[:8], path, row[8]) for row in nodes],
                                      [(a, b) for a, b, _n in edges]))
            except _readers.ReadError as exc:
                raise StackError(str(exc)) from None
    return files


# -- the result -------------------------------------------------------------------

@dataclass(slots=True)
class Function:
    key: str  # the .ci title (UNIT:NAME for a static function), or FILE:NAME from a .su line alone
    name: str  # as people read it: demangled, UNIT:NAME for a static function
    frame: int | None  # None: no frame information (a library without .su files)
    qualifier: str | None  # static, dynamic, dynamic,bounded
    source: str | None  # file:line:column of its definition


@dataclass
class Root:
    name: str
    kind: str  # entry, main, handler, task
    worst_case: int  # a lower bound when not bounded
    bounded: bool
    reasons: list[str]
    path: list[str]
    vectors: list[int] = field(default_factory=list)  # the vector numbers a handler serves


@dataclass
class StackTotals:
    thread: int  # the deepest of the entry point and main
    exception_frame: int
    no_nesting: int  # thread + the deepest handler with its exception frame
    full_nesting: int  # thread + every handler with its exception frame
    bounded: bool
    assumption: str


@dataclass
class ReservedStack:
    size: int
    source: str  # e.g. "section .stack", "symbol _Min_Stack_Size"


@dataclass
class StackAnalysis:
    functions: list[Function]
    roots: list[Root]
    has_graph: bool  # False: .su files only, frames without worst cases
    totals: StackTotals | None
    reserved: ReservedStack | None
    notes: list[str] = field(default_factory=list)
    baseline: dict[str, int] | None = None  # root name -> worst case in the baseline

    def root(self, name: str) -> Root | None:
        for root in self.roots:
            if root.name == name:
                return root
        return None


# -- interpretation ---------------------------------------------------------------

def _location(file: str | None, line: int, column: int) -> str | None:
    return f"{file}:{line}:{column}" if file else None


def _basename(path: str) -> str:
    return path.replace("\\", "/").rsplit("/", 1)[-1]


class _Image:
    """The image's functions by name and address."""

    def __init__(self, image: ElfImage) -> None:
        self.image = image
        self.globals: dict[str, int] = {}
        self.locals: dict[tuple[str, str], int] = {}  # (file basename, name) -> address
        self.local_names: dict[str, list[int]] = {}
        self.by_address: dict[int, list[str]] = {}
        self.demangled: dict[str, str] = {}
        for f in image.functions:
            if f.local:
                self.locals.setdefault((_basename(f.file or ""), f.name), f.address)
                self.local_names.setdefault(f.name, []).append(f.address)
            else:
                self.globals.setdefault(f.name, f.address)
            self.by_address.setdefault(f.address, []).append(f.name)
            if f.demangled:
                self.demangled[f.name] = f.demangled

    def static_address(self, unit: str, name: str) -> int | None:
        address = self.locals.get((_basename(unit), name))
        if address is None:
            # A unit compiled without a file symbol: unique by name only.
            candidates = self.local_names.get(name, [])
            if len(candidates) == 1 and ("", name) in self.locals:
                address = candidates[0]
        return address


@dataclass(slots=True)
class _Node:
    key: str
    name: str
    frame: int | None
    qualifier: str | None
    source: str | None
    address: int | None = None
    callees: list[str] = field(default_factory=list)
    indirect: bool = False


def _su_only(files: StackFiles, lines: Sequence[SuLine], image: _Image) -> list[Function]:
    """Frames of the .su lines no .ci node describes, for functions in the image."""
    functions = []
    cxx = set(image.demangled.values())
    for s in lines:
        name = s.function
        if name in image.globals:
            shown = name
        elif image.static_address(s.file, name) is not None or any(
                image.static_address(s.file, f"{name}.{n}") is not None for n in range(4)):
            shown = f"{s.file}:{name}"  # a static function, or its numbered clone (step.constprop.0)
        elif name in cxx or any(name[i + 1:] in cxx for i, c in enumerate(name) if c == " "):
            shown = name  # C++: the signature, after its return type
        else:
            continue  # not in the image: removed by the linker
        functions.append(Function(f"{s.file}:{name}", shown, s.frame, s.qualifier,
                                  _location(s.file, s.line, s.column)))
    return functions


def analyse(files: StackFiles, image: ElfImage, *, roots: Sequence[str] = (),
            calls: Mapping[str, Sequence[str]] | None = None,
            vector_table: str | None = None, missing_ok: bool = False) -> StackAnalysis:
    """The worst-case stack of `image` from its stack files (StackError for
    files of another build, mismatched files, or names not in the image;
    with `missing_ok`, roots and callers the image lacks are left out, as a
    baseline may not have them yet)."""
    if not image.has_symbols:
        raise StackError(f"{image.source}: the image has no symbol table, which the stack analysis needs")
    img = _Image(image)
    notes: list[str] = []
    su_lines = [s for lines in files.su.values() for s in lines]
    # A .ci node takes the .su line of its own object (x.su beside x.ci) at its location and of
    # its name: an inline function of a header, or a template's instances, share a location.
    paired: dict[tuple[str, str, int, int], list[SuLine]] = {}
    anywhere: dict[tuple[str, int, int], list[SuLine]] = {}
    for s in su_lines:
        paired.setdefault((s.source[:-3], s.file, s.line, s.column), []).append(s)
        anywhere.setdefault((s.file, s.line, s.column), []).append(s)
    used_su: set[int] = set()  # id() of the lines a node took

    def su_line(stem: str, node: CiNode) -> SuLine | None:
        where = (node.file or "", node.line, node.column)
        for candidates in (paired.get((stem, *where)), anywhere.get(where)):
            if candidates:
                named = [s for s in candidates if s.function == node.name]
                if len(named) == 1:
                    return named[0]
                if len(candidates) == 1:
                    return candidates[0]
        return None

    nodes: dict[str, _Node] = {}
    in_image_by_dir: dict[str, int] = {}
    edges: list[tuple[str, CiGraph, str, str]] = []  # caller key, graph, callee title
    demangled, global_address = img.demangled, img.globals
    for directory, graphs in files.ci.items():
        count = 0
        for ci_graph in graphs:
            keys: dict[str, str] = {}  # title -> key, for the graph's own definitions
            prefix = ci_graph.unit + ":"
            stem = ci_graph.source[:-3]
            for ci_node in ci_graph.nodes:
                title = ci_node.title
                if ci_node.ellipse or title == INDIRECT:
                    continue
                su = su_line(stem, ci_node)
                frame, qualifier = ci_node.frame, ci_node.qualifier
                if su is not None:
                    used_su.add(id(su))
                    if frame is None:
                        frame, qualifier = su.frame, su.qualifier
                    elif frame != su.frame or qualifier != su.qualifier:
                        raise StackError(
                            f"{su.source}: line {su.number}: {su.function} has {su.frame} bytes ({su.qualifier}) "
                            f"but {ci_node.source} says {frame} bytes ({qualifier}): files of different builds")
                if title.startswith(prefix):
                    symbol = title[len(prefix):]
                    address = img.static_address(ci_graph.unit, symbol)
                    shown = f"{ci_graph.unit}:{demangled.get(symbol) or symbol}"
                else:
                    address = global_address.get(title)
                    shown = demangled.get(title) or title
                if address is None:
                    continue  # not in the image: removed by the linker
                count += 1
                source = f"{ci_node.file}:{ci_node.line}:{ci_node.column}" if ci_node.file else None
                if title in nodes:
                    # Units that each compile one function (inline in a header: the linker keeps one
                    # copy), or a weak and a strong definition: the larger frame counts.
                    other = nodes[title]
                    if (frame, qualifier) != (other.frame, other.qualifier):
                        notes.append(f"{shown} has {other.frame} bytes ({other.qualifier}) in one stack file and "
                                     f"{frame} bytes ({qualifier}) in {ci_node.source}; the larger frame counts")
                    if (frame or 0) <= (other.frame or 0):
                        keys[title] = title
                        continue
                nodes[title] = _Node(title, shown, frame, qualifier, source, address)
                keys[title] = title
            for caller, callee in ci_graph.edges:
                if caller in keys:
                    edges.append((keys[caller], ci_graph, callee, keys.get(callee, "")))
        in_image_by_dir[directory] = count

    # A directory none of whose functions is in the image belongs to another build.
    for directory in files.directories:
        count = in_image_by_dir.get(directory, 0)
        if count == 0:
            defined = [d for g in files.ci.get(directory, []) for d in g.nodes if not d.ellipse and d.title != INDIRECT]
            su_only_here = [s for s in files.su.get(directory, [])]
            names = [n.title for n in defined] or [s.function for s in su_only_here]
            if not names:
                continue
            if not defined and _su_only(files, su_only_here, img):
                continue
            raise StackError(f"--stack-usage {directory}: none of the {len(names)} functions in its stack files is in "
                             f"{image.source} (stack files of another build?)")

    has_graph = any(files.ci.values())
    by_address: dict[int, str] = {}
    for key, defined_node in nodes.items():
        if defined_node.address is not None:
            by_address.setdefault(defined_node.address, key)
    leaves: dict[str, _Node] = {}  # functions of the image without frame information

    def resolve_title(title: str) -> str | None:
        """The node a call to `title` from another unit reaches, or None when
        the image has no such function (the call was expanded inline)."""
        if title in nodes:
            return title
        address = img.globals.get(title)
        if address is None:
            candidates = img.local_names.get(title, [])
            address = candidates[0] if len(candidates) == 1 else None
        if address is None:
            return None
        if address in by_address:
            return by_address[address]  # an alias of a function with a frame
        if title not in leaves:
            leaves[title] = _Node(title, img.demangled.get(title, title), None, None, None, address)
        return title

    for caller, _graph, callee, own in edges:
        calling = nodes[caller]
        if callee == INDIRECT:
            calling.indirect = True
            continue
        target = own or resolve_title(callee)
        if target is not None and target not in calling.callees:
            calling.callees.append(target)
    nodes.update(leaves)

    lookup = _Lookup(nodes)
    for caller_name, targets in (calls or {}).items():
        if missing_ok and not lookup.has(caller_name):
            continue
        calling = nodes[lookup.find(caller_name, "--stack-call")]
        if not calling.indirect:
            notes.append(f"--stack-call {caller_name}: {calling.name} makes no indirect call; its targets are added anyway")
        calling.indirect = False
        for target in targets:
            if missing_ok and not lookup.has(target):
                continue
            callee_key = lookup.find(target, "--stack-call")
            if callee_key not in calling.callees:
                calling.callees.append(callee_key)

    # The handlers, before the graph: one written in assembly is a function without a frame.
    vector_roots: list[tuple[int, str]] = []
    for number, address in _vectors(image, vector_table) if has_graph else ():
        handler = by_address.get(address)
        if handler is None:
            at_address = img.by_address.get(address)
            handler = resolve_title(at_address[0]) if at_address else None
            if handler is None:
                notes.append(f"vector {number} ({address:#x}) names no function of the image")
                continue
            if handler not in nodes:
                nodes[handler] = leaves[handler]
        vector_roots.append((number, handler))

    functions = [Function(n.key, n.name, n.frame, n.qualifier, n.source) for n in nodes.values()]
    functions += _su_only(files, [s for s in su_lines if id(s) not in used_su], img)
    functions.sort(key=lambda f: (-(f.frame or 0), f.name))

    if not has_graph:
        return StackAnalysis(functions=functions, roots=[], has_graph=False, totals=None,
                             reserved=reserved_stack(image), notes=notes)

    solved = _Graph(nodes)
    found: list[Root] = []
    seen: set[str] = set()

    def add_root(key: str, kind: str, vector: int | None = None) -> None:
        if key in seen:
            for root in found:
                if root.name == nodes[key].name and vector is not None:
                    root.vectors.append(vector)
            return
        seen.add(key)
        found.append(solved.root(key, kind, [] if vector is None else [vector]))

    entry = by_address.get(image.entry) if image.entry else None
    if entry is None:
        entry = next((n for n in ENTRY_NAMES if n in nodes), None)
    if entry is not None:
        add_root(entry, "entry")
    if "main" in nodes:
        add_root("main", "main")
    for number, key in vector_roots:
        add_root(key, "entry" if number == 1 else "handler", None if number == 1 else number)
    for name in roots:
        if missing_ok and not lookup.has(name):
            continue
        add_root(lookup.find(name, "--stack-root"), "task")

    return StackAnalysis(functions=functions, roots=found, has_graph=True, totals=_totals(found, image),
                         reserved=reserved_stack(image), notes=notes)


class _Lookup:
    """Functions by what a user may call them: the key, the symbol or its
    demangled name (the table of other names is made on first need)."""

    def __init__(self, nodes: Mapping[str, _Node]) -> None:
        self.nodes = nodes
        self._names: dict[str, list[str]] | None = None

    @property
    def names(self) -> dict[str, list[str]]:
        if self._names is None:
            self._names = {}
            for key, node in self.nodes.items():
                for alias in {key, node.name, key.rsplit(":", 1)[-1]}:
                    self._names.setdefault(alias, []).append(key)
        return self._names

    def has(self, name: str) -> bool:
        return name in self.nodes or name in self.names

    def find(self, name: str, option: str) -> str:
        if name in self.nodes:
            return name
        keys = list(dict.fromkeys(self.names.get(name, [])))
        if len(keys) == 1:
            return keys[0]
        if keys:
            raise StackError(f"{option} {name}: names {len(keys)} functions ({', '.join(sorted(keys))}); "
                             "give one as UNIT:NAME")
        raise StackError(f"{option} {name}: no function of that name in the stack files of the image")


def _vectors(image: ElfImage, name: str | None) -> list[tuple[int, int]]:
    """(vector number, handler address) of each word of the vector table after
    the initial stack pointer, zero words left out."""
    if name is None:
        section = next((s for s in (image.section(n) for n in VECTOR_SECTIONS) if s is not None), None)
        if section is None or image.machine != EM_ARM:
            return []
        words = image.words(section)
    else:
        section = image.section(name)
        if section is not None:
            words = image.words(section)
        else:
            words = _symbol_words(image, name)
    thumb = image.machine == EM_ARM
    return [(i, w & ~1 if thumb else w) for i, w in enumerate(words) if i > 0 and w != 0]


def _symbol_words(image: ElfImage, name: str) -> list[int]:
    from quellmark.toolchains.elf import read

    for sym in read(image.data, image.source)[9]:
        if sym[0] == name and sym[8] == 0 and sym[7] != 0 and sym[3] > 0:
            section = image.sections[sym[7]]
            start = sym[2] - section.addr
            if start < 0 or start + sym[3] > section.size:
                break  # a symbol outside its section
            raw = image.contents(section)[start:start + sym[3]]
            return [int.from_bytes(raw[i:i + 4], "big" if image.big_endian else "little")
                    for i in range(0, len(raw) - 3, 4)]
    raise StackError(f"--vector-table {name}: the image has no section or sized symbol of that name")


class _Graph:
    """Worst cases of every function, callees first (Tarjan's strongly
    connected components give them in that order)."""

    def __init__(self, nodes: Mapping[str, _Node]) -> None:
        self.nodes = nodes
        self.keys = keys = list(nodes)
        self.index = index = {k: i for i, k in enumerate(keys)}
        values = list(nodes.values())
        self.adjacent = [[index[c] for c in node.callees] for node in values]
        self.frames = [node.frame or 0 for node in values]
        self.problem = [node.frame is None or node.indirect or node.qualifier == "dynamic" for node in values]
        self._cycles: dict[int, str] = {}
        self._reason: dict[int, tuple[int, ...]] = {}  # by component, as far as asked for
        self._more: dict[int, bool] = {}
        self._values: list[_Node] | None = None
        self.members: list[Sequence[int]] = []  # by component, callees' components first
        self._solve()

    def _solve(self) -> None:
        """Tarjan's components, iteratively; each component is settled as it
        completes, when every callee outside it already is."""
        adjacent, frames, problem = self.adjacent, self.frames, self.problem
        n = len(adjacent)
        self.worst = worst = [0] * n
        self.next = nxt = [-1] * n  # the callee on the deepest path
        self.bounded = bounded = [True] * n
        self.component = component = [-1] * n  # -1 while on the stack or unvisited
        self.cyclic: list[bool] = []  # by component
        cyclic = self.cyclic
        members_of = self.members
        exit_worst = [0] * n  # the deepest call out of the component
        self._exit_next = exit_next = [-1] * n
        order = [-1] * n
        low = [0] * n
        stack: list[int] = []
        counter = 0
        for start in range(n):
            if order[start] != -1:
                continue
            order[start] = low[start] = counter
            counter += 1
            stack.append(start)
            work = [(start, iter(adjacent[start]))]
            while work:
                v, calls = work[-1]
                for w in calls:
                    if order[w] == -1:
                        order[w] = low[w] = counter
                        counter += 1
                        stack.append(w)
                        work.append((w, iter(adjacent[w])))
                        break
                    if component[w] == -1 and order[w] < low[v]:  # on the stack
                        low[v] = order[w]
                else:
                    work.pop()
                    lv = low[v]
                    if work:
                        u = work[-1][0]
                        if lv < low[u]:
                            low[u] = lv
                    if lv != order[v]:
                        continue
                    c = len(cyclic)
                    if stack[-1] == v:
                        # A component of one function, the common case.
                        stack.pop()
                        component[v] = c
                        best, best_next, good, loop = 0, -1, not problem[v], False
                        for x in adjacent[v]:
                            if x == v:
                                loop = True
                            elif best_next == -1 or worst[x] > best:  # ties: the first call
                                best, best_next = worst[x], x
                            if not bounded[x]:
                                good = False
                        cyclic.append(loop)
                        members_of.append((v,))
                        worst[v], nxt[v] = frames[v] + best, best_next
                        exit_worst[v], exit_next[v] = best, best_next
                        bounded[v] = good and not loop
                        continue
                    members = []
                    while True:
                        w = stack.pop()
                        component[w] = c
                        members.append(w)
                        if w == v:
                            break
                    cyclic.append(True)
                    members_of.append(members)
                    # Each member's deepest call out of the component; a member
                    # also reaches another member's way out (one step inside: a
                    # real path, so a lower bound of the unbounded figure).
                    for w in members:
                        best, best_next = 0, -1
                        for x in adjacent[w]:
                            if component[x] != c and (best_next == -1 or worst[x] > best):
                                best, best_next = worst[x], x
                        exit_worst[w], exit_next[w] = best, best_next
                    for w in members:
                        best, best_next = exit_worst[w], exit_next[w]
                        for x in adjacent[w]:
                            if component[x] == c and x != w and frames[x] + exit_worst[x] > best:
                                best, best_next = frames[x] + exit_worst[x], x
                        worst[w], nxt[w], bounded[w] = frames[w] + best, best_next, False

    def root(self, key: str, kind: str, vectors: list[int]) -> Root:
        v = self.index[key]
        nodes, keys = self.nodes, self.keys
        path = []
        w = v
        while w != -1:
            path.append(nodes[keys[w]].name)
            x = self.next[w]
            if x != -1 and self.component[x] == self.component[w]:
                # One step inside a cycle, then that member's way out.
                path.append(nodes[keys[x]].name)
                x = self._exit_next[x]
            w = x
        return Root(name=nodes[key].name, kind=kind, worst_case=self.worst[v], bounded=self.bounded[v],
                    reasons=[] if self.bounded[v] else self._reasons(v), path=path, vectors=vectors)

    def _collect_reasons(self, start: int) -> None:
        """Why the functions of component `start` and of the unbounded
        components it reaches have no bound, callees first: own problems, the
        cycle, then the callees' reasons, at most MAX_REASONS (as ids:
        3 * function + kind, or -1 - component for a cycle)."""
        adjacent, component, bounded, cyclic = self.adjacent, self.component, self.bounded, self.cyclic
        members_of, reason, more = self.members, self._reason, self._more
        values = list(self.nodes.values()) if self._values is None else self._values
        self._values = values
        todo = [start]
        while todo:
            c = todo[-1]
            if c in reason:
                todo.pop()
                continue
            members = members_of[c]
            waiting = [component[x] for w in members for x in adjacent[w]
                       if component[x] != c and not bounded[x] and component[x] not in reason]
            if waiting:
                todo += waiting
                continue
            todo.pop()
            ids: list[int] = []
            for w in members:
                node = values[w]
                if node.frame is None:
                    ids.append(3 * w)
                elif node.qualifier == "dynamic":
                    ids.append(3 * w + 1)
                if node.indirect:
                    ids.append(3 * w + 2)
            if cyclic[c]:
                ids.append(-1 - c)
            cut = len(ids) > MAX_REASONS
            del ids[MAX_REASONS:]
            for w in members:
                for x in adjacent[w]:
                    d = component[x]
                    if d == c or bounded[x]:
                        continue
                    cut = cut or more[d]
                    for r in reason[d]:
                        if r not in ids:
                            if len(ids) == MAX_REASONS:
                                cut = True
                                break
                            ids.append(r)
            reason[c], more[c] = tuple(ids), cut

    def _reasons(self, v: int) -> list[str]:
        """Why `v` has no bound, in words."""
        c = self.component[v]
        if c not in self._reason:
            self._collect_reasons(c)
        texts = []
        for r in self._reason[c]:
            if r < 0:
                texts.append(f"recursion: {self._cycle(self.members[-1 - r][-1])}")
                continue
            node = self.nodes[self.keys[r // 3]]
            kind = r % 3
            if kind == 0:
                texts.append(f"no frame information for {node.name} (no stack file describes it: a library "
                             "or assembly): the figure is a lower bound")
            elif kind == 1:
                texts.append(f"dynamic frame without bound in {node.name}")
            else:
                texts.append(f"indirect call in {node.name} (name its targets with --stack-call "
                             f"{node.key}=CALLEE[,CALLEE...])")
        if self._more[c]:
            texts.append(f"(the first {MAX_REASONS} reasons; there may be more)")
        return texts

    def _cycle(self, v: int) -> str:
        """A cycle through `v` inside its component, as names joined by arrows
        (one per component: the first found)."""
        c = self.component[v]
        if c in self._cycles:
            return self._cycles[c]
        self._cycles[c] = text = self._find_cycle(v)
        return text

    def _find_cycle(self, v: int) -> str:
        c = self.component[v]
        parent = {v: -1}
        todo = deque([v])
        while todo:
            w = todo.popleft()
            for x in self.adjacent[w]:
                if x == v:
                    chain = []
                    while w != -1:
                        chain.append(w)
                        w = parent[w]
                    names = [self.nodes[self.keys[i]].name for i in reversed(chain)]
                    first = names.index(min(names))  # told from the same place whichever root meets it
                    names = names[first:] + names[:first]
                    return " → ".join([*names, names[0]])
                if self.component[x] == c and x not in parent:
                    parent[x] = w
                    todo.append(x)
        return self.nodes[self.keys[v]].name


def exception_frame(image: ElfImage) -> int:
    return EXCEPTION_FRAME_FPU if image.uses_fpu else EXCEPTION_FRAME


def _totals(roots: Sequence[Root], image: ElfImage) -> StackTotals | None:
    thread = [r for r in roots if r.kind in ("entry", "main")]
    handlers = [r for r in roots if r.kind == "handler"]
    if not thread and not handlers:
        return None
    frame = exception_frame(image)
    base = max((r.worst_case for r in thread), default=0)
    each = [r.worst_case + frame for r in handlers]
    bounded = all(r.bounded for r in [*thread, *handlers])
    assumption = (f"thread mode needs the deepest of the entry point and main ({base} B); each handler adds its own "
                  f"worst case and the {frame} B the core pushes on exception entry"
                  f"{' with the floating-point context' if frame == EXCEPTION_FRAME_FPU else ''}; "
                  "no nesting: one handler at a time; full nesting: every handler preempts another; "
                  "tasks given with --stack-root run on stacks of their own and are not counted")
    return StackTotals(thread=base, exception_frame=frame, no_nesting=base + max(each, default=0),
                       full_nesting=base + sum(each), bounded=bounded, assumption=assumption)


def reserved_stack(image: ElfImage) -> ReservedStack | None:
    """The stack the image reserves: a .stack or .stack_dummy section, else
    a size symbol, else ._user_heap_stack less the heap's share."""
    for name in STACK_SECTIONS:
        section = image.section(name)
        if section is not None and section.size > 0:
            return ReservedStack(section.size, f"section {name}")
    for name in STACK_SYMBOLS:
        if name in image.absolute:
            return ReservedStack(image.absolute[name], f"symbol {name}")
    section = image.section(HEAP_STACK_SECTION)
    if section is not None and HEAP_SYMBOL in image.absolute and section.size > image.absolute[HEAP_SYMBOL]:
        return ReservedStack(section.size - image.absolute[HEAP_SYMBOL],
                             f"section {HEAP_STACK_SECTION} less {HEAP_SYMBOL}")
    return None


def parse_calls(items: Iterable[str]) -> dict[str, list[str]]:
    """--stack-call CALLER=CALLEE[,CALLEE...] options, by caller."""
    calls: dict[str, list[str]] = {}
    for item in items:
        caller, equals, targets = item.partition("=")
        names = [t.strip() for t in targets.split(",") if t.strip()]
        if not equals or not caller.strip() or not names:
            raise StackError(f"--stack-call {item}: expected CALLER=CALLEE[,CALLEE...]")
        calls.setdefault(caller.strip(), []).extend(names)
    return calls


def load(build: str, directories: Sequence[str], *, roots: Sequence[str] = (), calls: Sequence[str] = (),
         vector_table: str | None = None, missing_ok: bool = False,
         option: str = "--stack-usage") -> StackAnalysis:
    """The stack analysis of the ELF image at `build` with the stack files
    under `directories` (StackError for anything that cannot be used;
    `option` names the stack files' option in the messages)."""
    from quellmark.inputs import InputError, display_name, is_stdin, read_input
    from quellmark.toolchains import ELF_MAGIC
    from quellmark.toolchains.elf import image

    source = display_name(build)
    if is_stdin(build):
        raise StackError(f"{option} needs the image as a file, not standard input")
    try:
        data = read_input(build)
    except InputError as exc:
        raise StackError(f"{exc.source}: {exc.problem}") from None
    if not data.startswith(ELF_MAGIC):
        raise StackError(f"{option}: {source} is not an ELF image; the stack analysis needs the image "
                         "(its symbols and vector table)")
    try:
        elf_image = image(data, source)
    except _readers.ReadError as exc:
        raise StackError(str(exc)) from None
    return analyse(read_dirs(directories, option), elf_image, roots=roots, calls=parse_calls(calls),
                   vector_table=vector_table, missing_ok=missing_ok)


def baseline_figures(analysis: StackAnalysis) -> dict[str, int]:
    """Each root's worst case by name, and the full-nesting total as "stack"."""
    figures = {root.name: root.worst_case for root in analysis.roots}
    if analysis.totals is not None:
        figures["stack"] = analysis.totals.full_nesting
    return figures
