"""The `quellmark` command line.

    quellmark analyze BUILD [--map MAP] [--regions R.toml] [--baseline BASE [--baseline-map MAP]]
                            [--csv PATH] [--fail-on error|warning]
    quellmark convert BUILD [--map MAP] [--regions R.toml] -o BUILD.json
    quellmark demo [--csv PATH] [--fail-on error|warning]

Exit status: 0 when the analysis ran and nothing blocks, 1 when --fail-on is
given and an issue of that severity (or worse) was found, 2 for a user error
(unreadable or malformed input, CSV that cannot be written), reported as
one line on stderr.  BUILD is an ELF image, a GNU ld or lld map, or a JSON
build file, recognised by its content; --map gives an ELF image's map.
"""

from __future__ import annotations

import argparse
import os
import sys
from importlib import resources
from pathlib import Path

import quellmark
from quellmark.buildfile import parse_build
from quellmark.toolchains.base import NormalizedBuildModel

PROG = "quellmark"
DEMO_CSV = "quellmark-demo.csv"
DEMO_BUILD = "demo-build.json"
DEMO_BASELINE = "demo-baseline.json"

EXIT_OK, EXIT_BLOCKING, EXIT_USAGE = 0, 1, 2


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

    def inputs(sub: argparse.ArgumentParser) -> None:
        sub.add_argument("build", metavar="BUILD", help="an ELF image, a linker map or a JSON build file")
        sub.add_argument("--map", metavar="MAP", help="the linker map of an ELF input (GNU ld or lld)")
        sub.add_argument("--regions", metavar="R.toml", help="the memory regions of an ELF or map input (TOML)")

    analyze = commands.add_parser("analyze", help="analyse a build",
                                  description="Analyse a build: an ELF image or a JSON build file.")
    inputs(analyze)
    analyze.add_argument("--baseline", metavar="BASE", help="an earlier build to compare with")
    analyze.add_argument("--baseline-map", metavar="MAP", help="the linker map of an ELF baseline")
    common(analyze, "also write the CSV report to PATH")

    convert = commands.add_parser("convert", help="write a build as a JSON build file",
                                  description="Write a build as a JSON build file (docs/build-format.md).")
    inputs(convert)
    convert.add_argument("-o", "--output", metavar="BUILD.json", required=True, help="where to write it ('-': stdout)")

    demo = commands.add_parser("demo", help="analyse the bundled sample build against its baseline",
                               description="Analyse the bundled sample build against its baseline.")
    common(demo, f"where to write the CSV report (default: {DEMO_CSV} in the current directory)")
    return parser


def _load(path: str, regions: str | None, map_path: str | None = None) -> NormalizedBuildModel:
    from quellmark import toolchains

    def note(text: str) -> None:
        print(f"{PROG}: note: {text}", file=sys.stderr)

    try:
        return toolchains.load(path, map=map_path, regions=regions, note=note)
    except toolchains.LoadError as exc:
        raise UserError(str(exc)) from None


def _load_sample(name: str) -> NormalizedBuildModel:
    resource = resources.files("quellmark") / "samples" / name
    return parse_build(resource.read_text(encoding="utf-8"), source=f"<sample {name}>")


def _run(args: argparse.Namespace) -> int:
    # Imported here so that `--help` and argument errors work without the native modules.
    from quellmark.assembler import assemble_report, blocking_issues
    from quellmark.outputs.table_export import write_csv_report
    from quellmark.outputs.text_summary import render_console_summary

    baseline: NormalizedBuildModel | None
    if args.command == "convert":
        from quellmark.toolchains.convert import write_build
        write_build(_load(args.build, args.regions, args.map), args.output, error=UserError)
        return EXIT_OK
    if args.command == "demo":
        model, baseline = _load_sample(DEMO_BUILD), _load_sample(DEMO_BASELINE)
        csv_path = args.csv or DEMO_CSV
    else:
        if args.baseline_map and not args.baseline:
            raise UserError("--baseline-map needs --baseline")
        model = _load(args.build, args.regions, args.map)
        baseline = _load(args.baseline, args.regions, args.baseline_map) if args.baseline else None
        csv_path = args.csv

    report = assemble_report(model, baseline=baseline)
    blocking = bool(blocking_issues(report, args.fail_on))
    if csv_path:
        try:
            write_csv_report(Path(csv_path), report)
        except OSError as exc:
            raise UserError(f"{csv_path}: cannot write CSV report: {exc.strerror or exc}") from None
    summary = render_console_summary(report, blocking=blocking, output_paths={"csv": csv_path or None})
    from quellmark.changes import render_symbol_changes
    changes = render_symbol_changes(report, [*model.symbols, *(baseline.symbols if baseline else ())])
    if changes:  # before the list of outputs, which ends the summary
        head, outputs, tail = summary.partition("\nReport Outputs:")
        summary = f"{head}\n{changes}{outputs}{tail}"
    if args.command == "demo":
        summary = f"Demo: the bundled sample build against its baseline; CSV report written to {csv_path}\n{summary}"
    try:
        print(summary, flush=True)
    except BrokenPipeError:
        # The reader went away (piped into `head`, say): drop the rest quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    return EXIT_BLOCKING if blocking else EXIT_OK


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        return _run(args)
    except UserError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
