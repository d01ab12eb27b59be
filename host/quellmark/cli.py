"""The `quellmark` command line.

    quellmark analyze BUILD [--map MAP] [--regions R.toml] [--baseline BASE [--baseline-map MAP]] [--source-root DIR]
                      [--csv PATH] [--json PATH] [--markdown PATH] [--html PATH] [--fail-on error|warning]
                      [--name TEXT] [--quiet]
    quellmark convert BUILD [--map MAP] [--regions R.toml] -o BUILD.json
    quellmark demo [--csv PATH] [--json PATH] [--markdown PATH] [--html PATH] [--fail-on error|warning]
                   [--name TEXT] [--quiet]

Exit status: 0 when the analysis ran and nothing blocks, 1 when --fail-on is
given and an issue of that severity (or worse) was found, 2 for a user error
(unreadable or malformed input, bad arguments, a report or console output
that cannot be written), reported as one line on stderr where that still
works; 130 when interrupted.  BUILD is an ELF image, a linker map (GNU ld, lld,
IAR ILINK, armlink) or a JSON build file, recognised by its content; --map gives
an ELF image's map.

File reports are listed once, in OUTPUTS: each entry becomes a `--NAME PATH`
option of both commands, is written atomically (``-``: standard output) and is
named in the summary's "Report Outputs".

A run that takes more than about a second shows what it is doing on stderr
when that is a terminal (not in CI, not with --quiet). SOURCE_DATE_EPOCH, when
set, is the report timestamp.
"""

from __future__ import annotations

import argparse
import errno
import gc
import itertools
import os
import signal
import sys
import threading
from collections.abc import Callable
from dataclasses import dataclass
from importlib import resources
from pathlib import Path
from typing import TYPE_CHECKING, NoReturn, TextIO, cast

import quellmark
from quellmark import progress, streams
from quellmark.budgets import Budgets, BudgetError, find_config, from_config, from_flags
from quellmark.buildfile import parse_build
from quellmark.inputs import is_stdin
from quellmark.outputs.atomic import OutputPath, is_stdout
from quellmark.timestamps import report_time
from quellmark.toolchains.base import NormalizedBuildModel

if TYPE_CHECKING:
    from _typeshed import SupportsWrite

    from quellmark.domain import AnalysisReport

PROG = "quellmark"
DEMO_CSV = "quellmark-demo.csv"
DEMO_BUILD = "demo-build.json"
DEMO_BASELINE = "demo-baseline.json"
STDOUT_NAME = streams.STDOUT_NAME

EXIT_OK, EXIT_BLOCKING, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


class UserError(Exception):
    """A problem with the user's input or output paths, reported as one line."""


# -- file reports ---------------------------------------------------------------

Writer = Callable[[OutputPath, "AnalysisReport"], None]


@dataclass(frozen=True)
class Output:
    """One file report: `--NAME PATH` writes it with `write(path, report)`."""

    name: str
    what: str
    write: Writer


def text_output(render: Callable[["AnalysisReport"], str]) -> Writer:
    """A writer for a report rendered as one UTF-8 text."""
    def write(path: OutputPath, report: AnalysisReport) -> None:
        from quellmark.outputs.pathing import ensure_parent_dir

        text = render(report)
        if not is_stdout(path):
            ensure_parent_dir(path)
        path.write_text(text, encoding="utf-8", newline="")
    return write


def _write_csv(path: OutputPath, report: AnalysisReport) -> None:
    from quellmark.outputs.table_export import write_csv_report

    write_csv_report(path, report)


def _render_json(report: AnalysisReport) -> str:
    from quellmark.outputs.json_report import render_json_report

    return render_json_report(report)


def _render_markdown(report: AnalysisReport) -> str:
    from quellmark.outputs.markdown_report import render_markdown_report

    return render_markdown_report(report)


def _render_html(report: AnalysisReport) -> str:
    from quellmark.outputs.html_report import render_html_report

    return render_html_report(report)


OUTPUTS: tuple[Output, ...] = (
    Output("csv", "CSV report", _write_csv),
    Output("json", "JSON report", text_output(_render_json)),
    Output("markdown", "Markdown report", text_output(_render_markdown)),
    Output("html", "HTML report", text_output(_render_html)),
)


def _requested(args: argparse.Namespace) -> list[tuple[Output, str]]:
    """The outputs asked for, with their paths, in table order."""
    chosen = [(output, getattr(args, output.name)) for output in OUTPUTS]
    if args.command == "demo" and args.csv is None:
        chosen = [(output, DEMO_CSV if output.name == "csv" else path) for output, path in chosen]
    return [(output, path) for output, path in chosen if path is not None]


def _identity(path: str) -> tuple[str, tuple[int, int] | None]:
    try:
        info = os.stat(path)
        inode = (info.st_dev, info.st_ino)
    except OSError:
        inode = None
    return os.path.realpath(path), inode


def _same_file(a: tuple[str, tuple[int, int] | None], b: tuple[str, tuple[int, int] | None]) -> bool:
    return a[0] == b[0] or (a[1] is not None and a[1] == b[1])


def _check_outputs(requested: list[tuple[Output, str]], inputs: list[str]) -> None:
    """Usage errors found before anything is read or written."""
    for output, path in requested:
        if path == "":
            raise UserError(f"--{output.name}: empty output path")
    to_stdout = [f"--{output.name}" for output, path in requested if is_stdout(path)]
    if len(to_stdout) > 1:
        raise UserError(f"{' and '.join(to_stdout)} {'both' if len(to_stdout) == 2 else 'all'} name standard output (-); "
                        "only one report can go there")
    seen: list[tuple[str, tuple[str, tuple[int, int] | None]]] = [
        (path, _identity(path)) for path in inputs if not is_stdin(path)]
    input_count = len(seen)
    for output, path in requested:
        if is_stdout(path):
            continue
        identity = _identity(path)
        for index, (other, other_identity) in enumerate(seen):
            if _same_file(identity, other_identity):
                if index < input_count:
                    raise UserError(f"--{output.name} {path}: names the input {other}; choose another path")
                raise UserError(f"--{output.name} {path}: names the same file as another report ({other})")
        seen.append((path, identity))


def _write_outputs(requested: list[tuple[Output, str]], report: AnalysisReport) -> None:
    for output, path in requested:
        try:
            output.write(OutputPath(path), report)
        except OSError as exc:
            where = STDOUT_NAME if is_stdout(path) else path
            if is_stdout(path):
                streams.silence(sys.stdout)
            raise UserError(f"{where}: cannot write {output.what}: {_write_problem(path, exc)}") from None


def _write_problem(path: str, exc: OSError) -> str:
    """What went wrong in writing `path`, naming the real cause where the
    system's word for it misleads ("File exists" for a parent that is a file)."""
    if exc.errno in (errno.EEXIST, errno.ENOTDIR) and not is_stdout(path):
        for ancestor in Path(path).parents:
            if os.path.lexists(ancestor):
                if not ancestor.is_dir():
                    return f"{ancestor} is a file, not a directory"
                break
    return exc.strerror or str(exc)


# -- the commands -----------------------------------------------------------------

EXIT_HELP = """\
Exit status: 0 ran and nothing blocks; 1 --fail-on found a blocking issue; 2 bad input,
bad arguments, or output that cannot be written (one line on stderr); 130 interrupted."""

MAIN_HELP = f"""\
Run "{PROG} COMMAND --help" for the options and inputs of each command.

{EXIT_HELP}
"""

BUILD_HELP = """\
BUILD is an ELF image, a linker map alone (GNU ld, lld, IAR ILINK, armlink) or a JSON
build file ({"format_version": 1, "memory_regions": [...], "sections": [...], "symbols":
[...]}); "-" reads it from standard input. With --map, an ELF image's map names each
symbol's object file and archive. Memory regions come from --regions (a TOML file, or the
GNU ld linker script whose MEMORY block is read; given regions must not overlap), else
from the map, else are inferred from the section addresses. A regions file:
  [[region]]
  name = "FLASH"
  origin = 0x08000000
  length = "512K"       # or 0x80000; K, KB and KiB are 1024, likewise M and G
  category = "flash"    # optional"""

REPORTS_HELP = """\
Every --FORMAT PATH writes that report atomically (the earlier file stays intact if the
write fails); PATH "-" writes it to standard output, and the console summary then goes
to standard error."""

BUDGET_HELP = """\
An issue of severity error over a limit, a warning from the --warn-at share of it; both
count for --fail-on. Repeat the options for more limits. Sizes are bytes or K/KB/KiB,
M/MB/MiB, G/GB/GiB (powers of 1024)."""

SETTINGS_HELP = """\
The same settings may sit in a quellmark.toml or under [tool.quellmark] in a
pyproject.toml, beside the build or in the current directory (the first found is used;
flags win):
  warn-at = "80%"
  [budget]            # [tool.quellmark.budget] in pyproject.toml
  FLASH = "90%"
  "total.ram" = "96KiB"
  [max-growth]
  "total.flash" = "+2KiB"
"""


class _Parser(argparse.ArgumentParser):
    """argparse, except that help or usage that cannot be written is the
    run's failure rather than silently lost."""

    def error(self, message: str) -> NoReturn:
        streams.say(self.format_usage().rstrip("\n"))
        streams.say(f"{self.prog}: error: {message}")
        self.exit(EXIT_USAGE)

    def _print_message(self, message: str, file: SupportsWrite[str] | None = None) -> None:
        # Only help and --version come here now, for standard output (None: it is closed).
        if not message:
            return
        try:
            streams.write(message, cast("TextIO | None", file))
        except OSError as exc:
            raise UserError(f"{STDOUT_NAME}: cannot write the help: {exc.strerror or exc}") from None


def _parser() -> argparse.ArgumentParser:
    raw = argparse.RawDescriptionHelpFormatter
    parser = _Parser(
        prog=PROG, description="Firmware memory-footprint analysis of an ELF image, a linker map or a JSON build file.",
        epilog=MAIN_HELP, formatter_class=raw)
    parser.add_argument("--version", action="version", version=f"{PROG} {quellmark.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(sub: argparse.ArgumentParser, demo: bool) -> None:
        for output in OUTPUTS:
            helptext = f"also write the {output.what} to PATH (- for standard output)"
            if demo and output.name == "csv":
                helptext = f"where to write the CSV report (default: {DEMO_CSV} in the current directory)"
            sub.add_argument(f"--{output.name}", metavar="PATH", help=helptext)
        sub.add_argument("--fail-on", choices=("error", "warning"),
                         help="exit with status 1 when an issue of this severity (or worse) is found")
        sub.add_argument("--quiet", action="store_true", help="show no progress on stderr")
        sub.add_argument("--name", metavar="TEXT", help="firmware name in report titles (default: "
                         + (f"{DEMO_BUILD.rsplit('.', 1)[0]})" if demo else "BUILD's stem)"))
        limits = sub.add_argument_group("budgets", BUDGET_HELP if demo else f"{BUDGET_HELP}\n{SETTINGS_HELP}")
        limits.add_argument("--budget", metavar="NAME=LIMIT", action="append", default=[],
                            help="limit a region, total.flash, total.ram or the worst-case stack "
                                 "(stack, stack.ROOT): 90%%, 96K")
        limits.add_argument("--max-growth", metavar="NAME=SIZE", action="append", default=[],
                            help="limit growth against the baseline, e.g. total.flash=+2KiB")
        limits.add_argument("--warn-at", metavar="P%",
                            help="warn from this share of each limit (default 90%%)")

    def command(name: str, helptext: str, description: str, epilog: str) -> argparse.ArgumentParser:
        return commands.add_parser(name, help=helptext, description=description, epilog=epilog,
                                   formatter_class=raw)

    def inputs(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("build", metavar="BUILD",
                         help="an ELF image, a linker map or a JSON build file (- for standard input)")
        sub.add_argument("--map", metavar="MAP", help="an ELF input's linker map (GNU ld, lld, IAR, armlink)")
        sub.add_argument("--regions", metavar="R.toml",
                         help="the memory regions of an ELF or map input (TOML or a GNU ld linker script, below)")

    analyze = command("analyze", "analyse a build",
                      "Analyse a build: an ELF image, a linker map (GNU ld, lld, IAR ILINK, armlink) "
                      "or a JSON build file.",
                      f"{BUILD_HELP}\n\n{REPORTS_HELP}\n\n{EXIT_HELP}\n")
    inputs(analyze)
    analyze.add_argument("--baseline", metavar="BASE", help="an earlier build to compare with")
    analyze.add_argument("--baseline-map", metavar="MAP", help="the linker map of an ELF baseline")
    analyze.add_argument("--source-root", metavar="DIR", help="show source files relative to DIR")
    # The worst-case stack (docs/stack.md); one line each, so that the help stays one screen.
    analyze.add_argument("--stack-usage", metavar="DIR", action="append", default=[],
                         help="GCC's .su and .ci files under DIR (BUILD: the ELF)")
    analyze.add_argument("--stack-root", metavar="NAME", action="append", default=[],
                         help="a task entry, another root of the stack")
    analyze.add_argument("--stack-call", metavar="C=F,G", action="append", default=[],
                         help="F and G: the targets of C's indirect calls")
    analyze.add_argument("--vector-table", metavar="NAME",
                         help="section or symbol of the vector table (.isr_vector)")
    analyze.add_argument("--baseline-stack-usage", metavar="DIR", action="append", default=[],
                         help="the baseline's .su and .ci files under DIR")
    # Every option is listed below the usage line: it need not list them again.
    analyze.usage = "%(prog)s [options] BUILD"
    common(analyze, demo=False)

    convert = command("convert", "write a build as a JSON build file",
                      "Write a build (an ELF image, a linker map or a JSON build file) as a JSON build file.",
                      f"{BUILD_HELP}\n\nThe file is written atomically; -o - writes it to standard output.\n\n"
                      "Exit status: 0 written; 2 bad input, bad arguments, or output that cannot be written\n"
                      "(one line on stderr); 130 interrupted.\n")
    inputs(convert)
    convert.add_argument("-o", "--output", metavar="BUILD.json", required=True, help="where to write it (- for standard output)")
    convert.add_argument("--quiet", action="store_true", help="show no progress on stderr")

    demo = command("demo", "analyse the bundled sample build against its baseline",
                   "Analyse the bundled sample build against its baseline, print the console summary and "
                   f"write the CSV report ({DEMO_CSV} unless --csv says otherwise). Reads no settings file.",
                   f"{REPORTS_HELP}\n\n{EXIT_HELP}\n")
    common(demo, demo=True)
    return parser


def _load(path: str, regions: str | None, map_path: str | None = None,
          strings: dict[str, str] | None = None) -> NormalizedBuildModel:
    from quellmark import toolchains

    def note(text: str) -> None:
        streams.say(f"{PROG}: note: {text}")

    try:
        return toolchains.load(path, map=map_path, regions=regions, note=note, strings=strings)
    except toolchains.LoadError as exc:
        raise UserError(str(exc)) from None


def _load_sample(name: str) -> NormalizedBuildModel:
    resource = resources.files("quellmark") / "samples" / name
    return parse_build(resource.read_text(encoding="utf-8"), source=f"<sample {name}>")


# Arguments that name input files; no report may be written over one of them.
INPUT_ARGUMENTS = ("build", "baseline", "regions", "map", "baseline_map")


def _inputs(args: argparse.Namespace) -> list[str]:
    inputs = []
    for name in INPUT_ARGUMENTS:
        path = getattr(args, name, None)
        if path == "":
            raise UserError(f"{'--' + name.replace('_', '-') if name != 'build' else 'BUILD'}: empty input path")
        if path is not None:
            inputs.append(path)
    if sum(map(is_stdin, inputs)) > 1:
        raise UserError("only one input can be read from standard input (-)")
    return inputs


def _warn(message: str) -> None:
    streams.say(f"{PROG}: warning: {message}")


def _budgets(args: argparse.Namespace) -> Budgets:
    """The flags' settings over those of the settings file found, if any.
    The demo reads no settings file: its build is not the user's."""
    try:
        flags = from_flags(args.budget, args.max_growth, args.warn_at)
        if args.command == "demo":
            return flags
        directories = [] if is_stdin(args.build) else [os.path.dirname(os.path.abspath(args.build))]
        found = find_config(directories + [os.getcwd()])
        return from_config(*found).overridden_by(flags) if found else flags
    except BudgetError as exc:
        raise UserError(str(exc)) from None


def _stack(args: argparse.Namespace, has_baseline: bool) -> object | None:
    """The worst-case stack of the build (and the baseline's figures), when stack files are given."""
    if args.command != "analyze":
        return None
    options = args.stack_root or args.stack_call or args.vector_table or args.baseline_stack_usage
    if not args.stack_usage:
        if options:
            raise UserError("--stack-root, --stack-call, --vector-table and --baseline-stack-usage need --stack-usage DIR")
        return None
    if args.baseline_stack_usage and not has_baseline:
        raise UserError("--baseline-stack-usage needs --baseline")
    from quellmark import stack

    try:
        analysis = stack.load(args.build, args.stack_usage, roots=args.stack_root, calls=args.stack_call,
                              vector_table=args.vector_table)
        if args.baseline_stack_usage:
            before = stack.load(args.baseline, args.baseline_stack_usage, roots=args.stack_root,
                                calls=args.stack_call, vector_table=args.vector_table, missing_ok=True,
                                option="--baseline-stack-usage")
            analysis.baseline = stack.baseline_figures(before)
    except stack.StackError as exc:
        raise UserError(str(exc)) from None
    return analysis


def _firmware_name(args: argparse.Namespace, settings: Budgets) -> str | None:
    """--name, else `name` from the settings file, else BUILD's file name
    without its extension (None for standard input)."""
    flag: str | None = args.name
    if flag is not None:
        if not flag.strip():
            raise UserError("--name: empty name")
        return flag
    if settings.name is not None:
        return settings.name
    if args.command == "demo":
        return DEMO_BUILD.rsplit(".", 1)[0]
    return None if is_stdin(args.build) else Path(args.build).stem or None


def _emit(text: str, to_stderr: bool) -> None:
    """The console text; a failure to write it is the run's failure."""
    try:
        streams.write(f"{text}\n", sys.stderr if to_stderr else sys.stdout)
    except OSError as exc:
        where = streams.STDERR_NAME if to_stderr else STDOUT_NAME
        raise UserError(f"{where}: cannot write the console summary: {exc.strerror or exc}") from None


def _convert(args: argparse.Namespace) -> int:
    from quellmark.outputs.build_file import write_build_file

    if not is_stdout(args.output) and any(_same_file(_identity(args.output), _identity(path))
                                          for path in _inputs(args) if not is_stdin(path)):
        raise UserError(f"-o {args.output}: names an input; choose another path")
    model = _load(args.build, args.regions, args.map)
    try:
        write_build_file(model, args.output)
    except OSError as exc:
        if is_stdout(args.output):
            streams.silence(sys.stdout)
        where = STDOUT_NAME if is_stdout(args.output) else args.output
        raise UserError(f"{where}: cannot write build file: {_write_problem(args.output, exc)}") from None
    return EXIT_OK


def _run(args: argparse.Namespace, status: progress.Progress) -> int:
    if args.command == "convert":
        status.stage(f"reading {args.build}")
        return _convert(args)
    requested = _requested(args)
    _check_outputs(requested, _inputs(args))

    # Imported here so that `--help` and argument errors work without the native modules.
    from quellmark.assembler import assemble_report, blocking_issues
    from quellmark.outputs.console import render_details, use_colour
    from quellmark.outputs.text_summary import render_console_summary

    # The settings first: a settings file that cannot be used stops the run
    # before a large build is read, with its one line alone.
    budgets = _budgets(args)
    baseline: NormalizedBuildModel | None
    if args.command == "demo":
        model, baseline = _load_sample(DEMO_BUILD), _load_sample(DEMO_BASELINE)
    else:
        if args.baseline_map is not None and args.baseline is None:
            raise UserError("--baseline-map needs --baseline")
        strings: dict[str, str] = {}  # the baseline shares the build's names
        status.stage(f"reading {args.build}")
        model = _load(args.build, args.regions, args.map, strings)
        if args.baseline is not None:
            status.stage(f"reading {args.baseline}")
        baseline = (_load(args.baseline, args.regions, args.baseline_map, strings)
                    if args.baseline is not None else None)

    if baseline is not None and model.target_name and baseline.target_name \
            and model.target_name != baseline.target_name:
        _warn(f"the baseline is a build of {baseline.target_name}, not {model.target_name}")
    if baseline is not None:
        from quellmark.rollups import reading_difference

        difference = reading_difference(model, baseline)
        if difference is not None:
            _warn(f"{difference}: symbols are compared per archive(member), sections and totals as usual")
    stack = _stack(args, baseline is not None)
    if budgets.growth and baseline is None:
        _warn("growth limits (--max-growth) not checked: no baseline")
    try:
        now = report_time()
    except ValueError as exc:
        raise UserError(str(exc)) from None
    status.stage("comparing with the baseline" if baseline is not None else "analysing")
    try:
        report = assemble_report(model, baseline=baseline, budgets=budgets, now=now,
                                 name=_firmware_name(args, budgets), source_root=getattr(args, "source_root", None),
                                 stack=stack)
    except BudgetError as exc:
        raise UserError(str(exc)) from None
    blocking = bool(blocking_issues(report, args.fail_on))
    if requested:
        status.stage(f"writing {', '.join(path for _, path in requested)}")
    _write_outputs(requested, report)

    to_stderr = any(is_stdout(path) for _, path in requested)
    console = sys.stderr if to_stderr else sys.stdout
    paths = {output.name: STDOUT_NAME if is_stdout(path) else path for output, path in requested}
    summary = render_console_summary(report, blocking=blocking, output_paths={"csv": paths.get("csv"), **paths})
    if args.command == "demo":
        summary = f"Demo: the bundled sample build against its baseline; CSV report written to {paths['csv']}\n{summary}"
    details = render_details(report, colour=use_colour(console),
                             sources=itertools.chain(model.symbols, baseline.symbols if baseline else ()))
    status.close()
    _emit(f"{summary}\n\n{details.rstrip()}", to_stderr)
    return EXIT_BLOCKING if blocking else EXIT_OK


def _terminated(signum: int, frame: object) -> None:
    # Unwinds like Ctrl-C, so that no temporary report file is left behind.
    raise SystemExit(128 + signum)


def run() -> int:
    """The console command: main(), then both streams flushed before the
    interpreter would, so that a failure there too is one line and exit 2."""
    streams.reserve_descriptors()
    try:
        code = main()
    except SystemExit as exc:  # argparse (--help, usage errors), SIGTERM: as the interpreter would exit
        code = exc.code if isinstance(exc.code, int) else (0 if exc.code is None else 1)
        if not isinstance(exc.code, (int, type(None))):
            streams.say(str(exc.code))
    problem = streams.finish()
    if problem is not None:
        streams.say(f"{PROG}: error: {problem}")
        code = EXIT_USAGE
    return EXIT_USAGE if streams.stderr_lost() else code


def main(argv: list[str] | None = None) -> int:
    """Runs one command; the exit status. A note, warning or error that could
    not reach standard error makes it 2."""
    streams.reset()
    # A run allocates millions of records (a JSON build's hold no reference
    # cycles; a map's sections and their map do), and collections in the
    # middle of it walk them again and again: held off, the 500,000-symbol
    # pair of bench/e2e.py runs about a fifth faster. The collector runs
    # again afterwards, and frees the map's cycles then.
    collecting = gc.isenabled()
    gc.disable()
    try:
        code = _main(argv)
    finally:
        if collecting:
            gc.enable()
    return EXIT_USAGE if streams.stderr_lost() else code


def _main(argv: list[str] | None) -> int:
    previous = None
    if threading.current_thread() is threading.main_thread():
        previous = signal.signal(signal.SIGTERM, _terminated)
    try:
        try:
            args = _parser().parse_args(argv)
            with progress.Progress(enabled=progress.wanted(sys.stderr, args.quiet)) as status:
                return _run(args, status)
        except UserError as exc:
            streams.say(f"{PROG}: error: {exc}")
            return EXIT_USAGE
    except KeyboardInterrupt:
        streams.say(f"{PROG}: interrupted")
        return EXIT_INTERRUPTED
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
