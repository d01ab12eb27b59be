"""Worst-case stack from GCC's .su and .ci files: the readers, the analysis
on the stack fixture (tests/fixtures/stack), the options, the budget gate
and the reports.

Expected worst cases are sums of the frames in the fixture's .su files,
read here on their own, along the paths the sources call."""

from __future__ import annotations

import json
import random
import shutil
from pathlib import Path

import jsonschema
import pytest

from quellmark import stack
from quellmark.budgets import Budgets, BudgetError, from_flags, stack_issues
from quellmark.cli import main
from quellmark.domain import Severity
from quellmark.outputs.json_report import load_schema
from quellmark.toolchains import _readers, elf

FIXTURE = Path(__file__).parent / "fixtures" / "stack"
ELF = FIXTURE / "firmware.elf"
SU = FIXTURE / "su"
TASKS = ("--stack-root", "worker_task", "--stack-root", "log_task")


def su_frames() -> dict[str, int]:
    """Frame of each function by its .su name (statics are unique here but for `step`)."""
    frames = {}
    for path in sorted(SU.glob("*.su")):
        for line in path.read_text().splitlines():
            where, size, _qualifier = line.split("\t")
            name = where.split(":", 3)[3]
            frames[f"{path.stem}:{name}" if name.startswith("step") else name] = int(size)
    return frames


F = su_frames()


@pytest.fixture(scope="module")
def analysis():
    return stack.load(str(ELF), [str(SU)], roots=["worker_task", "log_task"])


def run(capsys, *argv):
    """Exit status, standard output, and the error lines of standard error (notes left out)."""
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, "\n".join(line for line in err.splitlines() if not line.startswith("quellmark: note:"))


# -- the fixture's worst cases ---------------------------------------------------------

def test_each_bounded_root_is_the_sum_of_gccs_frames_on_its_deepest_path(analysis):
    main_path = ["main", "process_samples", "filter_block", "scale_sample"]
    main_worst = sum(F[n] for n in main_path)
    # main's other chains are shallower: sensor_read -> apply -> smooth, and os_start.
    assert main_worst > F["main"] + F["int sensor_read()"] + F["int sensor::Filter::apply(int) const"] \
        + F["int sensor::smooth(int)"]
    # SysTick's deepest call is panic, an alias of fault_trap, whose frame it takes.
    systick_path = ["SysTick_Handler", "tick_update", "fault_trap"]
    assert F["fault_trap"] > F["timer:step.constprop"]
    expected = {
        "Reset_Handler": (F["Reset_Handler"] + main_worst, ["Reset_Handler", *main_path]),
        "main": (main_worst, main_path),
        "SysTick_Handler": (sum(F[n] for n in systick_path), systick_path),
        "Default_Handler": (F["Default_Handler"], ["Default_Handler"]),
    }
    got = {r.name: (r.worst_case, r.path) for r in analysis.roots if r.name in expected}
    assert got == expected
    assert all(analysis.root(name).bounded for name in expected)


def test_roots_come_from_the_entry_point_main_the_vector_table_and_the_tasks(analysis):
    kinds = {r.name: (r.kind, r.vectors) for r in analysis.roots}
    assert kinds == {
        "Reset_Handler": ("entry", []), "main": ("main", []),
        # NMI, HardFault, SVC (aliases) and PendSV share one handler: one root.
        "Default_Handler": ("handler", [2, 3, 11, 14]),
        "SysTick_Handler": ("handler", [15]), "DMA1_IRQHandler": ("handler", [16 + 11]),
        "USART1_IRQHandler": ("handler", [16 + 37]),
        "worker_task": ("task", []), "log_task": ("task", []),
    }


@pytest.mark.parametrize("root, worst, reasons", [
    # A cycle's figure takes it once: worker_task -> is_even -> is_odd beats factorial alone.
    ("worker_task", F["worker_task"] + F["is_even"] + F["is_odd"],
     ["recursion: factorial → factorial", "recursion: is_even → is_odd → is_even"]),
    ("USART1_IRQHandler", F["USART1_IRQHandler"] + F["uart:step"],
     ["indirect call in uart_rx (name its targets with --stack-call uart_rx=CALLEE[,CALLEE...])"]),
    # Written in assembly: the image has it, no stack file describes it.
    ("DMA1_IRQHandler", 0,
     ["no frame information for DMA1_IRQHandler (no stack file describes it: a library or assembly): "
      "the figure is a lower bound"]),
    ("log_task", F["log_task"] + F["format_line"],
     ["dynamic frame without bound in format_line",
      "no frame information for memset (no stack file describes it: a library or assembly): "
      "the figure is a lower bound"]),
])
def test_unbounded_roots_name_their_reasons_and_give_a_lower_bound(analysis, root, worst, reasons):
    found = analysis.root(root)
    assert (found.bounded, found.worst_case, found.reasons) == (False, worst, reasons)


def test_stack_call_supplies_the_indirect_targets():
    bounded = stack.load(str(ELF), [str(SU)], calls=["uart_rx=cmd_echo,cmd_reset"])
    root = bounded.root("USART1_IRQHandler")
    path = ["USART1_IRQHandler", "uart_rx", "cmd_reset", "src/uart.c:step"]
    assert (root.bounded, root.path) == (True, path)
    assert root.worst_case == F["USART1_IRQHandler"] + F["uart_rx"] + F["cmd_reset"] + F["uart:step"]


def test_totals_add_the_fpu_exception_frame_per_handler(analysis):
    frame = 104  # the fixture is built for the FPU (hard float)
    thread = F["Reset_Handler"] + analysis.root("main").worst_case
    handlers = [analysis.root(n).worst_case + frame
                for n in ("Default_Handler", "SysTick_Handler", "DMA1_IRQHandler", "USART1_IRQHandler")]
    totals = analysis.totals
    assert (totals.thread, totals.exception_frame, totals.no_nesting, totals.full_nesting, totals.bounded) == (
        thread, frame, thread + max(handlers), thread + sum(handlers), False)
    assert "tasks" in totals.assumption


def test_functions_list_frames_of_the_image_only(analysis):
    by_name = {f.name: f for f in analysis.functions}
    assert "unused_helper" not in by_name  # removed by --gc-sections
    assert by_name["sensor::smooth(int)"].frame == F["int sensor::smooth(int)"]
    assert by_name["sensor::smooth(int)"].source == "src/sensor.cpp:11:5"
    assert (by_name["format_line"].qualifier, by_name["memset"].frame) == ("dynamic", None)
    # Two units' static functions stay apart.
    assert by_name["src/uart.c:step"].frame == F["uart:step"]
    assert by_name["src/timer.c:step.constprop.0"].frame == F["timer:step.constprop"]


def test_the_reserved_stack_comes_from_the_size_symbol(analysis):
    assert (analysis.reserved.size, analysis.reserved.source) == (0x400, "symbol _Min_Stack_Size")


def _image(sections=(), absolute=None) -> elf.ElfImage:
    return elf.ElfImage(source="t.elf", data=b"", machine=40, big_endian=False, entry=0,
                        sections=[elf.ElfSection(i + 1, name, 8, 3, 0, 0, size) for i, (name, size) in enumerate(sections)],
                        functions=[], absolute=absolute or {}, arm_attributes={}, has_symbols=True)


@pytest.mark.parametrize("sections, absolute, expected", [
    ([(".stack", 2048), ("._user_heap_stack", 4096)], {"_Min_Stack_Size": 512}, (2048, "section .stack")),
    ([(".stack_dummy", 256)], {}, (256, "section .stack_dummy")),
    ([("._user_heap_stack", 4096)], {"__STACK_SIZE": 1024, "_Min_Heap_Size": 512}, (1024, "symbol __STACK_SIZE")),
    ([("._user_heap_stack", 0x600)], {"_Min_Heap_Size": 0x200},
     (0x400, "section ._user_heap_stack less _Min_Heap_Size")),
    ([("._user_heap_stack", 0x600)], {}, None),  # the heap's share unknown
    ([], {}, None),
])
def test_reserved_stack_sources_in_order(sections, absolute, expected):
    found = stack.reserved_stack(_image(sections, absolute))
    assert (None if found is None else (found.size, found.source)) == expected


# -- the graph --------------------------------------------------------------------------

def _brute_force(frames, calls, v):
    return frames[v] + max((_brute_force(frames, calls, c) for c in calls[v]), default=0)


def _reaches_cycle(calls, v):
    # By exploring every path: what the components must agree with.
    def walk(w, on_path):
        return any(c in on_path or walk(c, on_path | {c}) for c in calls[w])
    return walk(v, {v})


@pytest.mark.parametrize("back_edges", [False, True], ids=["acyclic", "with cycles"])
def test_worst_cases_on_random_graphs_match_every_path_explored(back_edges):
    rng = random.Random(24)
    for _ in range(200):
        n = rng.randint(1, 10)
        frames = [rng.choice([0, 8, 16, 24, 40]) for _ in range(n)]
        calls = [sorted(rng.sample(range(v + 1, n), rng.randint(0, min(3, n - v - 1)))) for v in range(n)]
        if back_edges:
            for v in range(n):
                if rng.random() < 0.2:
                    calls[v].append(rng.randrange(v + 1))  # to an earlier function or itself
        nodes = {str(v): stack._Node(str(v), str(v), frames[v], "static", None, callees=[str(c) for c in calls[v]])
                 for v in range(n)}
        graph = stack._Graph(nodes)
        for v in range(n):
            root = graph.root(str(v), "task", [])
            path = [int(p) for p in root.path]
            # The path is a real call chain without repeats, and its frames are the figure.
            assert path[0] == v and all(b in calls[a] for a, b in zip(path, path[1:])) and len(set(path)) == len(path)
            assert sum(frames[p] for p in path) == root.worst_case
            assert root.bounded == (not _reaches_cycle(calls, v))
            if root.bounded:
                assert root.worst_case == _brute_force(frames, calls, v)


def test_a_cycle_reached_through_a_bounded_chain_marks_only_its_callers():
    calls = {"a": ["b"], "b": ["c"], "c": ["b", "d"], "d": [], "e": ["d"]}
    nodes = {k: stack._Node(k, k, 8, "static", None, callees=v) for k, v in calls.items()}
    graph = stack._Graph(nodes)
    roots = {k: graph.root(k, "task", []) for k in calls}
    assert {k: r.bounded for k, r in roots.items()} == {"a": False, "b": False, "c": False, "d": True, "e": True}
    assert roots["a"].reasons == ["recursion: b → c → b"]
    assert roots["a"].worst_case == 8 + 8 + 8 + 8  # a, b, c once, then d


# -- the readers --------------------------------------------------------------------------

@pytest.mark.parametrize("text, line, problem", [
    ("a.c:3:5:f\t16\tstatic\nbroken line\n", 2, "separated by tabs"),
    ("a.c:3:f\t16\tstatic\n", 1, "file:line:column:function"),
    ("a.c:3:5:\t16\tstatic\n", 1, "file:line:column:function"),
    ("a.c:3:5:f\tsixteen\tstatic\n", 1, "not a decimal number"),
    ("a.c:3:5:f\t99999999999999999999999\tstatic\n", 1, "not a decimal number"),
    ("a.c:3:5:f\t16\tbounded\n", 1, "unknown qualifier"),
])
def test_malformed_su_lines_name_their_line(text, line, problem):
    with pytest.raises(_readers.ReadError) as caught:
        _readers.read_su(text.encode(), "x.su")
    assert caught.value.line == line and problem in caught.value.problem
    assert str(caught.value).startswith(f"x.su: line {line}: ")


def test_su_names_keep_their_colons_and_the_file_its_drive():
    rows = _readers.read_su(b"C:\\src\\a.cpp:12:7:int ns::f(int)\t24\tdynamic,bounded\r\n\n", "x.su")
    assert rows == [("C:\\src\\a.cpp", 12, 7, "int ns::f(int)", 24, "dynamic,bounded", 1)]


@pytest.mark.parametrize("text, line, problem", [
    ("", 1, "empty"),
    ('graph: { title: "a.c"\nnode: { title: "f" label: "f\\na.c:1:5\\n8 bytes (static)" }\n', 3, "not closed"),
    ('graph: { title: "a.c"\nnode: { label: "f" }\n}\n', 2, "no title"),
    ('graph: { title: "a.c"\nnode: { title: "f" label: "f\\na.c:1:5\\neight bytes (static)" }\n}\n', 2, "frame line"),
    ('graph: { title: "a.c"\nnode: { title: "f" label: "f\\nnowhere\\n8 bytes (static)" }\n}\n', 2, "file:line:column"),
    ('graph: { title: "a.c"\n\nedge: { sourcename: "f" }\n}\n', 3, "targetname"),
    ('graph: { title: "a.c"\nnode: { title: "f\n}\n', 2, "string is not closed"),
    ('node: { title: "f" }\n', 1, "expected 'graph: {'"),
    ('graph: { title: "a.c" }\nextra\n', 2, "after the end"),
])
def test_malformed_ci_files_name_their_line(text, line, problem):
    with pytest.raises(_readers.ReadError) as caught:
        _readers.read_ci(text.encode(), "x.ci")
    assert caught.value.line == line and problem in caught.value.problem


def test_ci_nodes_and_edges_become_records():
    text = (b'graph: { title: "a.c"\nnode: { title: "a.c:s" label: "s\\na.c:3:12\\n0 bytes (static)" }\n'
            b'node: { title: "ext" label: "ext\\na.h:9:13" shape : ellipse }\n'
            b'node: { title: "__indirect_call" label: "Indirect Call Placeholder" shape : ellipse }\n'
            b'edge: { sourcename: "a.c:s" targetname: "ext" label: "a.c:4:2" }\n}\n')
    title, nodes, edges = _readers.read_ci(text, "a.ci")
    assert title == "a.c"
    assert nodes == [("a.c:s", "s", "a.c", 3, 12, 0, "static", False, 2),
                     ("ext", "ext", "a.h", 9, 13, None, None, True, 3),
                     ("__indirect_call", "Indirect Call Placeholder", None, 0, 0, None, None, True, 4)]
    assert edges == [("a.c:s", "ext", 5)]


# -- the command line ----------------------------------------------------------------------

def _copy_su(tmp_path: Path) -> Path:
    target = tmp_path / "su"
    shutil.copytree(SU, target)
    return target


@pytest.mark.parametrize("name, line", [("timer.su", 2), ("uart.ci", 4)])
def test_a_malformed_stack_file_is_one_line_naming_file_and_line(tmp_path, capsys, name, line):
    su = _copy_su(tmp_path)
    lines = (su / name).read_text().splitlines(keepends=True)
    lines[line - 1] = lines[line - 1].replace("\t", " ") if name.endswith(".su") else "node: { label: \"x\" }\n"
    (su / name).write_text("".join(lines))
    status, _out, err = run(capsys, "analyze", ELF, "--stack-usage", su)
    assert status == 2
    assert len(err.splitlines()) == 1 and f"{su / name}: line {line}: " in err


def test_stack_files_of_another_build_are_refused(capsys):
    status, _out, err = run(capsys, "analyze", ELF, "--stack-usage", FIXTURE / "other")
    assert status == 2 and len(err.splitlines()) == 1
    assert "none of the 2 functions in its stack files is in" in err and "another build" in err


def test_a_frame_the_two_files_disagree_on_is_refused(tmp_path, capsys):
    su = _copy_su(tmp_path)
    text = (su / "main.su").read_text().replace("main\t8\t", "main\t12\t")
    (su / "main.su").write_text(text)
    status, _out, err = run(capsys, "analyze", ELF, "--stack-usage", su)
    assert status == 2 and "files of different builds" in err


def test_su_files_alone_give_frames_but_no_worst_case(tmp_path):
    su = tmp_path / "su"
    su.mkdir()
    for path in SU.glob("*.su"):
        shutil.copy(path, su)
    frames_only = stack.load(str(ELF), [str(su)])
    assert (frames_only.has_graph, frames_only.roots, frames_only.totals) == (False, [], None)
    names = {f.name: f.frame for f in frames_only.functions}
    assert names["filter_block"] == F["filter_block"] and "unused_helper" not in names
    assert names["src/uart.c:step"] == F["uart:step"]
    # C++ by its signature (found in the image after the return type), a clone by its .su name.
    assert names["int sensor::smooth(int)"] == F["int sensor::smooth(int)"]
    assert names["src/timer.c:step.constprop"] == F["timer:step.constprop"]


def _unit(directory: Path, stem: str, su: list[str], ci: list[str]) -> None:
    (directory / f"{stem}.su").write_text("".join(line + "\n" for line in su))
    (directory / f"{stem}.ci").write_text(f'graph: {{ title: "src/{stem}.cpp"\n' + "".join(line + "\n" for line in ci) + "}\n")


def test_instances_sharing_a_location_keep_their_own_frames(tmp_path):
    # A template's instances share the template's location, and an inline function of a header
    # is compiled in each unit that uses it; every node takes its own object's line.
    node = 'node: {{ title: "{0}" label: "{1}\\ninclude/util.h:{2}\\n{3} bytes (static)" }}'
    _unit(tmp_path, "a", ["include/util.h:3:3:T twice(T) [with T = int]\t16\tstatic",
                          "include/util.h:3:3:T twice(T) [with T = double]\t32\tstatic",
                          "include/util.h:9:5:int clamp(int)\t8\tstatic",
                          "src/a.cpp:2:5:int run_a()\t8\tstatic"],
          [node.format("_Z5twiceIiET_S0_", "T twice(T) [with T = int]", "3:3", 16),
           node.format("_Z5twiceIdET_S0_", "T twice(T) [with T = double]", "3:3", 32),
           node.format("_Z5clampi", "int clamp(int)", "9:5", 8),
           'node: { title: "_Z5run_av" label: "int run_a()\\nsrc/a.cpp:2:5\\n8 bytes (static)" }',
           'edge: { sourcename: "_Z5run_av" targetname: "_Z5twiceIdET_S0_" }',
           'edge: { sourcename: "_Z5run_av" targetname: "_Z5clampi" }'])
    _unit(tmp_path, "b", ["include/util.h:9:5:int clamp(int)\t8\tstatic"],
          [node.format("_Z5clampi", "int clamp(int)", "9:5", 8)])
    _unit(tmp_path, "c", ["include/util.h:9:5:int clamp(int)\t24\tstatic"],  # built with other flags
          [node.format("_Z5clampi", "int clamp(int)", "9:5", 24)])
    names = ["_Z5twiceIiET_S0_", "_Z5twiceIdET_S0_", "_Z5clampi", "_Z5run_av"]
    image = elf.ElfImage(source="t.elf", data=b"", machine=62, big_endian=False, entry=0, sections=[],
                         functions=[elf.ElfFunction(n, None, 0x1000 + 16 * i, 16, False, None)
                                    for i, n in enumerate(names)],
                         absolute={}, arm_attributes={}, has_symbols=True)
    result = stack.analyse(stack.read_dirs([str(tmp_path)]), image, roots=["_Z5run_av"])
    assert {f.name: f.frame for f in result.functions} == dict(zip(names, [16, 32, 24, 8]))
    assert (result.roots[0].worst_case, result.roots[0].path) == (8 + 32, ["_Z5run_av", "_Z5twiceIdET_S0_"])
    # The same copy in a and b says nothing; c's differs.
    assert result.notes == [f"_Z5clampi has 8 bytes (static) in one stack file and 24 bytes (static) in "
                            f"{tmp_path / 'c.ci'}; the larger frame counts"]


@pytest.mark.parametrize("argv, problem", [
    (("--stack-root", "no_such_task"), "--stack-root no_such_task: no function of that name"),
    (("--stack-call", "uart_rx"), "expected CALLER=CALLEE"),
    (("--stack-call", "uart_rx=nothing"), "--stack-call nothing: no function"),
    (("--vector-table", "nothing"), "--vector-table nothing: the image has no section or sized symbol"),
])
def test_stack_options_that_name_nothing_are_usage_errors(capsys, argv, problem):
    status, _out, err = run(capsys, "analyze", ELF, "--stack-usage", SU, *argv)
    assert status == 2 and problem in err and len(err.splitlines()) == 1


@pytest.mark.parametrize("argv, problem", [
    (("--stack-root", "main"), "need --stack-usage DIR"),
    (("--stack-usage", SU, "--baseline-stack-usage", SU), "--baseline-stack-usage needs --baseline"),
    (("--stack-usage", FIXTURE / "nowhere"), "nowhere: not a directory"),
    (("--stack-usage", FIXTURE / "src"), "no .su or .ci files in it"),
])
def test_stack_options_without_what_they_need(capsys, argv, problem):
    status, _out, err = run(capsys, "analyze", ELF, *argv)
    assert status == 2 and problem in err


@pytest.mark.parametrize("argv, problem", [
    (("analyze", FIXTURE.parent / "firmware" / "gnu-a.map", "--stack-usage", SU), "--stack-usage: "),
    (("analyze", ELF, "--stack-usage", SU, "--baseline", FIXTURE.parent / "firmware" / "gnu-a.map",
      "--baseline-stack-usage", SU), "--baseline-stack-usage: "),
])
def test_a_map_or_json_build_cannot_carry_the_stack_analysis(capsys, argv, problem):
    status, _out, err = run(capsys, *argv)
    assert status == 2 and problem in err and "gnu-a.map is not an ELF image" in err


def test_vector_table_by_symbol_gives_the_same_handlers(analysis):
    by_symbol = stack.load(str(ELF), [str(SU)], roots=["worker_task", "log_task"], vector_table="vector_table")
    assert [(r.name, r.vectors) for r in by_symbol.roots] == [(r.name, r.vectors) for r in analysis.roots]


# -- the gate -----------------------------------------------------------------------------

def test_a_budget_below_the_worst_case_is_an_error_that_fails_the_gate(capsys, analysis):
    full = analysis.totals.full_nesting
    status, out, _err = run(capsys, "analyze", ELF, "--stack-usage", SU, *TASKS, "--budget", f"stack={full - 1}",
                            "--fail-on", "error")
    assert status == 1
    assert f"worst-case stack (full nesting) is {full} B, over its limit of {full - 1} B" in out
    assert "error     budget:stack " in out


@pytest.mark.parametrize("limit, severity", [
    ("stack.main=80", Severity.ERROR), ("stack.main=90", Severity.WARNING), ("stack.main=200", None),
    ("stack.SysTick_Handler=5%", Severity.ERROR),  # of the 1024 B the image reserves
])
def test_root_budgets(analysis, limit, severity):
    issues = [i for i in stack_issues(from_flags([limit]), analysis) if i.id.startswith("budget:")]
    assert [i.severity for i in issues] == ([severity] if severity else [])


def test_stack_growth_limits_compare_with_the_baseline_figures(analysis):
    grown = stack.StackAnalysis(functions=[], roots=analysis.roots, has_graph=True, totals=analysis.totals,
                                reserved=None, baseline={"main": 80, "stack": analysis.totals.full_nesting})
    issues = stack_issues(from_flags(max_growth=["stack.main=+4", "stack=+0"]), grown)
    assert [(i.id, i.severity) for i in issues if i.id.startswith("max_growth")] == [
        ("max_growth:stack.main", Severity.ERROR)]  # main grew by 8 B; the total did not grow


def test_without_a_budget_the_nesting_total_is_held_against_the_reserved_stack(analysis):
    quiet = stack_issues(Budgets(), analysis)
    assert {i.id for i in quiet} == {f"stack_unbounded:{n}" for n in ("USART1_IRQHandler", "DMA1_IRQHandler", "worker_task", "log_task")}
    assert all(i.severity is Severity.WARNING for i in quiet)
    warned = stack_issues(from_flags(warn_at="40%"), analysis)
    reserved = [i for i in warned if i.id == "stack_reserved"]
    assert len(reserved) == 1 and "symbol _Min_Stack_Size" in reserved[0].title
    assert reserved[0].severity is Severity.WARNING


@pytest.mark.parametrize("budgets, regions, problem", [
    (["stack.nobody=1KiB"], (), "no stack root 'nobody'"),
    (["stack=2KiB"], ("stack",), "reserved for the worst-case stack"),
])
def test_stack_budgets_that_cannot_be_checked(analysis, budgets, regions, problem):
    with pytest.raises(BudgetError, match=problem):
        stack_issues(from_flags(budgets), analysis, regions)


def test_a_stack_budget_without_stack_files_is_a_usage_error(capsys):
    status, _out, err = run(capsys, "analyze", ELF, "--budget", "stack=1KiB")
    assert status == 2 and "no worst-case stack to check" in err


def test_stack_budgets_come_from_the_settings_file(tmp_path, capsys):
    elf_copy = tmp_path / "firmware.elf"
    shutil.copy(ELF, elf_copy)
    (tmp_path / "quellmark.toml").write_text('[budget]\n"stack.main" = "64"\n')
    status, out, _err = run(capsys, "analyze", elf_copy, "--stack-usage", SU, "--fail-on", "error")
    assert status == 1 and "budget:stack.main" in out


# -- the reports --------------------------------------------------------------------------

def test_reports_show_the_roots(tmp_path, capsys, analysis):
    paths = {kind: tmp_path / f"r.{kind}" for kind in ("json", "md", "html")}
    status, out, _err = run(capsys, "analyze", ELF, "--stack-usage", SU, *TASKS, "--baseline", ELF,
                            "--baseline-stack-usage", SU, "--json", paths["json"], "--markdown", paths["md"],
                            "--html", paths["html"])
    assert status == 0
    document = json.loads(paths["json"].read_text())
    jsonschema.validate(document, load_schema())
    assert document["schema_version"] == "2"
    roots = {r["name"]: r for r in document["stack"]["roots"]}
    assert roots["main"] == {"name": "main", "kind": "main", "worst_case": 88, "bounded": True, "reasons": [],
                             "path": ["main", "process_samples", "filter_block", "scale_sample"], "vectors": [],
                             "baseline_worst_case": 88}
    assert document["stack"]["totals"]["full_nesting"] == analysis.totals.full_nesting
    assert {"name": "memset", "frame": None, "qualifier": None, "source": None} in document["stack"]["functions"]
    assert "Worst-case stack:" in out and "main → process_samples → filter_block → scale_sample" in out
    assert "| main | main | 88 | 88 | yes |" in paths["md"].read_text()
    html = paths["html"].read_text()
    assert '<section id="stack">' in html and "<td>worker_task</td>" in html


def test_names_from_stack_files_reach_the_console_printable(tmp_path, capsys):
    # uart_rx renamed, in the image and its .ci file, to a name of the same length with an escape.
    hostile = "uart\x1b[3"
    (tmp_path / "fw.elf").write_bytes(ELF.read_bytes().replace(b"uart_rx\0", hostile.encode() + b"\0"))
    su = _copy_su(tmp_path)
    (su / "uart.ci").write_text((su / "uart.ci").read_text().replace("uart_rx", hostile))
    status, out, _err = run(capsys, "analyze", tmp_path / "fw.elf", "--stack-usage", su)
    assert status == 0 and "\x1b" not in out and "indirect call in uart\\x1b[3" in out


def test_reports_without_stack_files_have_no_stack_section(tmp_path, capsys):
    status, out, _err = run(capsys, "analyze", ELF, "--json", tmp_path / "r.json")
    assert status == 0 and "Worst-case stack" not in out
    assert json.loads((tmp_path / "r.json").read_text())["stack"] is None
