"""The `quellmark` command line.

    quellmark analyze BUILD.json [--baseline BASE.json] [--csv PATH] [--fail-on error|warning] [--quiet]
    quellmark demo [--csv PATH] [--fail-on error|warning] [--quiet]

A run that takes more than about a second shows what it is doing on stderr
when that is a terminal (not in CI, not with --quiet). SOURCE_DATE_EPOCH, when
set, is the report timestamp.

Exit status: 0 when the analysis ran and nothing blocks, 1 when --fail-on is
given and an issue of that severity (or worse) was found, 2 for a user error
(unreadable or malformed build file, CSV that cannot be written), reported as
one line on stderr.
"""

from __future__ import annotations

import argparse
import gc
import os
import sys
from importlib import resources
from pathlib import Path
from typing import NoReturn

import quellmark
from quellmark import progress
from quellmark.buildfile import BuildFileError, load_build, parse_build
from quellmark.timestamps import report_time
from quellmark.toolchains.base import NormalizedBuildModel

PROG = "quellmark"
DEMO_CSV = "quellmark-demo.csv"
DEMO_BUILD = "demo-build.json"
DEMO_BASELINE = "demo-baseline.json"

EXIT_OK, EXIT_BLOCKING, EXIT_USAGE = 0, 1, 2


# Set by run(): the records of the builds stay referenced until the process
# exits, so that nothing is freed object by object on the way out.
_RETAINED: list[object] | None = None


class UserError(Exception):
    """A problem with the user's input or output paths, reported as one line."""


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG, description="Firmware memory-footprint analysis of a normalised build.")
    parser.add_argument("--version", action="version", version=f"{PROG} {quellmark.__version__}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def common(sub: argparse.ArgumentParser, csv_help: str) -> None:
        sub.add_argument("--csv", metavar="PATH", help=csv_help)
        sub.add_argument("--fail-on", choices=("error", "warning"),
                         help="exit with status 1 when an issue of this severity (or worse) is found")
        sub.add_argument("--quiet", action="store_true", help="show no progress on stderr")

    analyze = commands.add_parser("analyze", help="analyse a build file",
                                  description="Analyse a build file (JSON, see docs/build-format.md).")
    analyze.add_argument("build", metavar="BUILD.json", help="the build to analyse")
    analyze.add_argument("--baseline", metavar="BASE.json", help="an earlier build to compare with")
    common(analyze, "also write the CSV report to PATH")

    demo = commands.add_parser("demo", help="analyse the bundled sample build against its baseline",
                               description="Analyse the bundled sample build against its baseline.")
    common(demo, f"where to write the CSV report (default: {DEMO_CSV} in the current directory)")
    return parser


def _load(path: str, strings: dict[str, str]) -> NormalizedBuildModel:
    try:
        return load_build(path, strings=strings)
    except BuildFileError as exc:
        raise UserError(str(exc)) from None


def _load_sample(name: str) -> NormalizedBuildModel:
    resource = resources.files("quellmark") / "samples" / name
    return parse_build(resource.read_text(encoding="utf-8"), source=f"<sample {name}>")


def _run(args: argparse.Namespace, status: progress.Progress) -> int:
    # Imported here so that `--help` and argument errors work without the native modules.
    from quellmark.assembler import assemble_report, blocking_issues
    from quellmark.outputs.table_export import write_csv_report
    from quellmark.outputs.text_summary import render_console_summary

    baseline: NormalizedBuildModel | None
    if args.command == "demo":
        model, baseline = _load_sample(DEMO_BUILD), _load_sample(DEMO_BASELINE)
        csv_path = args.csv or DEMO_CSV
    else:
        strings: dict[str, str] = {}  # the baseline shares the build's names
        status.stage(f"reading {args.build}")
        model = _load(args.build, strings)
        if args.baseline:
            status.stage(f"reading {args.baseline}")
        baseline = _load(args.baseline, strings) if args.baseline else None
        csv_path = args.csv

    try:
        now = report_time()
    except ValueError as exc:
        raise UserError(str(exc)) from None
    status.stage("comparing with the baseline" if baseline is not None else "analysing")
    report = assemble_report(model, baseline=baseline, now=now)
    if _RETAINED is not None:
        _RETAINED.append((model, baseline, report))
    blocking = bool(blocking_issues(report, args.fail_on))
    if csv_path:
        status.stage(f"writing {csv_path}")
        try:
            write_csv_report(Path(csv_path), report)
        except OSError as exc:
            raise UserError(f"{csv_path}: cannot write CSV report: {exc.strerror or exc}") from None
    summary = render_console_summary(report, blocking=blocking, output_paths={"csv": csv_path or None})
    status.close()
    if args.command == "demo":
        summary = f"Demo: the bundled sample build against its baseline; CSV report written to {csv_path}\n{summary}"
    try:
        print(summary, flush=True)
    except BrokenPipeError:
        # The reader went away (piped into `head`, say): drop the rest quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    return EXIT_BLOCKING if blocking else EXIT_OK


def run() -> NoReturn:
    """The console command: main(), then an immediate exit once the output is
    flushed. Freeing the millions of records of a large build one by one at
    exit would add a tenth of the run's time and help nobody."""
    global _RETAINED
    _RETAINED = []
    try:
        code = main()
    except SystemExit as exc:  # argparse: --help, --version, usage errors
        code = exc.code if isinstance(exc.code, int) else (0 if exc.code is None else 2)
        if not isinstance(exc.code, (int, type(None))):
            print(exc.code, file=sys.stderr)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(code)


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    # A run allocates millions of records that hold no cycles: collections
    # would walk them again and again and free nothing.
    collecting = gc.isenabled()
    gc.disable()
    try:
        with progress.Progress(enabled=progress.wanted(sys.stderr, args.quiet)) as status:
            return _run(args, status)
    except UserError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    finally:
        # On the way out of the process a collection would only walk every record.
        if collecting and _RETAINED is None:
            gc.enable()
