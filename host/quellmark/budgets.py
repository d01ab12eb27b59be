"""Size budgets and growth limits, and the issues they raise.

A budget caps what a region (by its name in the build) or a total
(``total.flash``, ``total.ram``) may occupy: a percentage of its capacity
(``90%``) or a size (``96KiB``, ``1.5M``, ``4096``: see `quellmark.sizes`). A
growth limit caps how much it may grow against the baseline (``+2KiB``). Over
a limit is an error; from the warning level (90 % of the limit unless set
otherwise) a warning.

Settings come from the command line and from ``[tool.quellmark]`` in a
``pyproject.toml`` or from a ``quellmark.toml``; the command line wins, name by
name.
"""

from __future__ import annotations

import math
import os
import re
import stat
import tomllib
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from decimal import Decimal
from fractions import Fraction
from pathlib import Path
from typing import Any

from quellmark import sizes
from quellmark.domain import Issue, IssueCategory, Severity

TOTALS = ("total.flash", "total.ram")
DEFAULT_WARN_AT = Fraction(9, 10)
CONFIG_FILES = ("quellmark.toml", "pyproject.toml")
SETTINGS = ("budget", "max-growth", "warn-at", "name")

_PERCENT = re.compile(r"\s*([0-9]+(?:\.[0-9]+)?)\s*%\s*")


class BudgetError(ValueError):
    """A setting that cannot be understood or checked; the text is one line."""


@dataclass(frozen=True)
class Limit:
    """One limit as the user wrote it and where: `size` in bytes, or `share`
    of the capacity (0 < share <= 1)."""

    name: str
    text: str
    origin: str
    size: int | None = None
    share: Fraction | None = None


@dataclass
class Budgets:
    limits: dict[str, Limit] = field(default_factory=dict)
    growth: dict[str, Limit] = field(default_factory=dict)
    warn_at: Fraction | None = None  # None: DEFAULT_WARN_AT
    name: str | None = None  # the firmware's name in the report titles (`name` in the settings file)

    def __bool__(self) -> bool:
        return bool(self.limits or self.growth)

    def overridden_by(self, other: Budgets) -> Budgets:
        """These settings with `other`'s in place wherever both name the same thing."""
        return Budgets(limits={**self.limits, **other.limits}, growth={**self.growth, **other.growth},
                       warn_at=other.warn_at if other.warn_at is not None else self.warn_at,
                       name=other.name if other.name is not None else self.name)


@dataclass(frozen=True)
class Usage:
    """What the limits are checked against: bytes occupied and capacity, by
    region name and for each of TOTALS."""

    used: Mapping[str, int]
    capacity: Mapping[str, int]


# -- parsing ----------------------------------------------------------------------

def parse_size(text: str) -> int:
    """Bytes of a size such as ``4096``, ``96K``, ``1.5MiB`` or ``+2KB``: the
    grammar of `quellmark.sizes`, with an optional ``+`` as growth is written."""
    body = text.strip()
    try:
        return sizes.parse_size(body[1:] if body.startswith("+") else body)
    except sizes.SizeError as exc:
        raise BudgetError(str(exc)) from None


def parse_percent(text: str) -> Fraction:
    """The share (0 < share <= 1) that a percentage such as ``90%`` stands for."""
    match = _PERCENT.fullmatch(text)
    if not match:
        raise BudgetError(f"{text!r} is not a percentage (such as 90%)")
    share = Fraction(Decimal(match.group(1))) / 100
    if not 0 < share <= 1:
        raise BudgetError(f"{text!r}: a percentage must be above 0% and at most 100%")
    return share


def parse_limit(name: str, text: str, origin: str, where: str, *, growth: bool) -> Limit:
    """One limit; `origin` names where it was set (in issues), `where` the
    setting itself (in errors)."""
    try:
        if not name:
            raise BudgetError("no name before '='")
        if not growth and "%" in text:
            return Limit(name, text.strip(), origin, share=parse_percent(text))
        if growth and text.strip().startswith("-"):
            raise BudgetError("a growth limit cannot be negative")
        return Limit(name, text.strip(), origin, size=parse_size(text))
    except BudgetError as exc:
        raise BudgetError(f"{where}: {exc}") from None


def _warn_share(text: str, where: str) -> Fraction:
    try:
        return parse_percent(text)
    except BudgetError as exc:
        raise BudgetError(f"{where}: {exc}") from None


def from_flags(budget: Iterable[str] = (), max_growth: Iterable[str] = (), warn_at: str | None = None) -> Budgets:
    """Settings given as ``--budget NAME=LIMIT``, ``--max-growth NAME=SIZE`` and ``--warn-at P%``."""
    settings = Budgets()
    for option, items, target in (("--budget", budget, settings.limits), ("--max-growth", max_growth, settings.growth)):
        for item in items:
            name, equals, text = item.rpartition("=")
            if not equals:
                raise BudgetError(f"{option} {item}: expected NAME=LIMIT")
            name = name.strip()
            target[name] = parse_limit(name, text, option, f"{option} {item}", growth=option == "--max-growth")
    if warn_at is not None:
        settings.warn_at = _warn_share(warn_at, f"--warn-at {warn_at}")
    return settings


# -- configuration files ----------------------------------------------------------

def find_config(directories: Iterable[str | os.PathLike[str]]) -> tuple[Path, dict[str, Any]] | None:
    """The first settings file in `directories` (each searched for
    quellmark.toml, then a pyproject.toml with a [tool.quellmark] table) and
    its settings table."""
    seen: set[str] = set()
    for directory in directories:
        real = os.path.realpath(directory)
        if real in seen:
            continue
        seen.add(real)
        for name in CONFIG_FILES:
            path = Path(directory) / name
            if not os.path.lexists(path):
                continue
            # A settings file that is there but cannot be read must not
            # switch a CI gate off without a word.
            _check_regular(path)
            document = _read_toml(path)
            if name == "quellmark.toml":
                return path, document
            tool = document.get("tool")
            if isinstance(tool, dict) and "quellmark" in tool:
                table = tool["quellmark"]
                if not isinstance(table, dict):
                    raise BudgetError(f"{path}: tool.quellmark: expected a table")
                return path, table
    return None


def _check_regular(path: Path) -> None:
    try:
        mode = os.stat(path).st_mode
    except OSError as exc:
        what = "a dangling symbolic link" if os.path.islink(path) else (exc.strerror or str(exc))
        raise BudgetError(f"{path}: cannot read settings file: {what}") from None
    if not stat.S_ISREG(mode):
        what = "a directory" if stat.S_ISDIR(mode) else "a FIFO" if stat.S_ISFIFO(mode) else "a special file"
        raise BudgetError(f"{path}: cannot read settings file: {what}, not a regular file")


def _read_toml(path: Path) -> dict[str, Any]:
    try:
        with open(path, "rb") as handle:
            data = handle.read()
    except OSError as exc:
        raise BudgetError(f"{path}: cannot read file: {exc.strerror or exc}") from None
    try:
        return tomllib.loads(data.decode("utf-8-sig"))  # -sig: a byte-order mark some editors write
    except UnicodeDecodeError as exc:
        raise BudgetError(f"{path}: not UTF-8 text (byte {exc.start})") from None
    except tomllib.TOMLDecodeError as exc:
        raise BudgetError(f"{path}: invalid TOML: {exc}") from None


def from_config(path: str | os.PathLike[str], table: Mapping[str, object]) -> Budgets:
    """Settings from a settings table read from `path`."""
    where = f"{path}: tool.quellmark" if Path(path).name == "pyproject.toml" else str(path)
    settings = Budgets()
    for key, value in table.items():
        if key not in SETTINGS:
            raise BudgetError(f"{where}: unknown setting {key!r} (known: {', '.join(SETTINGS)})")
        if key == "warn-at":
            if not isinstance(value, str):
                raise BudgetError(f"{where}: warn-at: expected a percentage string such as \"80%\"")
            settings.warn_at = _warn_share(value, f"{where}: warn-at")
            continue
        if key == "name":
            if not isinstance(value, str) or not value.strip():
                raise BudgetError(f"{where}: name: expected a non-empty string")
            settings.name = value
            continue
        if not isinstance(value, dict):
            raise BudgetError(f"{where}: {key}: expected a table of NAME = LIMIT")
        target = settings.limits if key == "budget" else settings.growth
        for name, text in _flatten(value):
            if isinstance(text, bool) or not isinstance(text, (str, int)):
                raise BudgetError(f"{where}: {key}.{name}: expected a string such as \"90%\" or \"96KiB\"")
            target[name] = parse_limit(name, str(text), str(path), f"{where}: {key}.{name}", growth=key == "max-growth")
    return settings


def _flatten(table: Mapping[str, object], prefix: str = "") -> Iterable[tuple[str, object]]:
    # `total.flash = ...` without quotes is a nested table in TOML.
    for key, value in table.items():
        if isinstance(value, dict):
            yield from _flatten(value, f"{prefix}{key}.")
        else:
            yield f"{prefix}{key}", value


# -- checking -----------------------------------------------------------------------

def budget_issues(settings: Budgets, current: Usage, baseline: Usage | None) -> list[Issue]:
    """The issues over the limits and from their warning level. Growth limits
    need a baseline and are not checked without one."""
    warn_at = settings.warn_at if settings.warn_at is not None else DEFAULT_WARN_AT
    issues: list[Issue] = []
    for limit in settings.limits.values():
        if is_stack_name(limit.name):
            continue  # checked by stack_issues
        used = _used(current, limit)
        capacity = current.capacity.get(limit.name, 0)
        if limit.share is not None:
            if capacity <= 0:
                raise BudgetError(f"{limit.origin} {limit.name}={limit.text}: {limit.name} has no known capacity "
                                  "(length 0); give the budget as a size")
            bound = limit.share * capacity
            stated = f"{limit.text} of {capacity} B ({math.floor(bound)} B)"
        else:
            bound = Fraction(limit.size or 0)
            stated = f"{limit.size} B"
        issue = _check(limit, used, bound, warn_at, "budget", IssueCategory.BUDGET,
                       f"{limit.name} uses {used} B", stated)
        if issue:
            issues.append(issue)
    if baseline is not None:
        for limit in settings.growth.values():
            if is_stack_name(limit.name):
                continue
            before, after = baseline.used.get(limit.name, 0), _used(current, limit)
            grown = after - before
            issue = _check(limit, grown, Fraction(limit.size or 0), warn_at, "max_growth", IssueCategory.REGRESSION,
                           f"{limit.name} grew by {grown} B ({before} B to {after} B)", f"+{limit.size} B")
            if issue:
                issues.append(issue)
    return issues


def _used(current: Usage, limit: Limit) -> int:
    if limit.name not in current.used:
        regions = ", ".join(name for name in current.used if name not in TOTALS)
        raise BudgetError(f"{limit.origin} {limit.name}={limit.text}: the build has no region {limit.name!r} "
                          f"(regions: {regions or 'none'}; totals: {', '.join(TOTALS)})")
    return current.used[limit.name]


def _check(limit: Limit, value: int, bound: Fraction, warn_at: Fraction, kind: str, category: IssueCategory,
           what: str, stated: str) -> Issue | None:
    if value > bound:
        severity, verdict = Severity.ERROR, "over its limit"
    elif value > 0 and value >= warn_at * bound:
        severity, verdict = Severity.WARNING, f"at {_percent(value, bound)} of its limit"
    else:
        return None
    return Issue(
        id=f"{kind}:{limit.name}",
        severity=severity,
        category=category,
        title=f"{what}, {verdict} of {stated}",
        description=(f"Limit {limit.name}={limit.text.strip()} from {limit.origin}; "
                     f"warnings from {_percent(warn_at, Fraction(1))} of it."),
    )


def _percent(value: int | Fraction, bound: Fraction) -> str:
    if bound == 0:
        return "100%" if value == 0 else "over 100%"
    return f"{float(100 * Fraction(value) / bound):.1f}%"


# -- the worst-case stack ---------------------------------------------------------------

STACK = "stack"


def is_stack_name(name: str) -> bool:
    """``stack`` (the full-nesting total) and ``stack.ROOT`` (one root) are
    budget names of the worst-case stack, reserved like the totals."""
    return name == STACK or name.startswith(STACK + ".")


def stack_issues(settings: Budgets, analysis: Any | None, regions: Iterable[str] = ()) -> list[Issue]:
    """The issues of a stack analysis (`quellmark.stack.StackAnalysis`):
    roots without a bound, worst cases over their budgets, and without a
    ``stack`` budget the nesting total against the stack the image reserves."""
    warn_at = settings.warn_at if settings.warn_at is not None else DEFAULT_WARN_AT
    named = [limit for limit in settings.limits.values() if is_stack_name(limit.name)]
    grown = [limit for limit in settings.growth.values() if is_stack_name(limit.name)]
    clash = sorted(set(regions) & {limit.name for limit in [*named, *grown]})
    if clash:
        raise BudgetError(f"budget name {clash[0]} is reserved for the worst-case stack, and the build has a memory "
                          f"region of that name; rename the region in the regions file (--regions) to budget it")
    if analysis is None:
        if named or grown:
            limit = (named or grown)[0]
            raise BudgetError(f"{limit.origin} {limit.name}={limit.text}: no worst-case stack to check "
                              "(give the stack files with --stack-usage DIR)")
        return []
    issues: list[Issue] = []
    for root in analysis.roots:
        if not root.bounded:
            issues.append(Issue(
                id=f"stack_unbounded:{root.name}", severity=Severity.WARNING, category=IssueCategory.STACK,
                title=f"{root.name}: worst-case stack has no bound; at least {root.worst_case} B",
                description="; ".join(root.reasons)))
    totals, reserved = analysis.totals, analysis.reserved
    for limit in named:
        if limit.name == STACK:
            if totals is None:
                raise BudgetError(f"{limit.origin} {limit.name}={limit.text}: no worst case to check "
                                  "(the stack files have no .ci call graphs, or the image no entry point)")
            used, what = totals.full_nesting, f"worst-case stack (full nesting) is {totals.full_nesting} B"
        else:
            root = analysis.root(limit.name[len(STACK) + 1:])
            if root is None:
                names = ", ".join(r.name for r in analysis.roots) or "none"
                raise BudgetError(f"{limit.origin} {limit.name}={limit.text}: no stack root "
                                  f"{limit.name[len(STACK) + 1:]!r} (roots: {names}; add one with --stack-root)")
            used, what = root.worst_case, f"{root.name} needs {root.worst_case} B of stack"
        if limit.share is not None:
            if reserved is None:
                raise BudgetError(f"{limit.origin} {limit.name}={limit.text}: the image reserves no stack of a "
                                  "known size; give the budget as a size")
            bound = limit.share * reserved.size
            stated = f"{limit.text} of the {reserved.size} B reserved ({math.floor(bound)} B)"
        else:
            bound, stated = Fraction(limit.size or 0), f"{limit.size} B"
        issue = _check(limit, used, bound, warn_at, "budget", IssueCategory.BUDGET, what, stated)
        if issue:
            issues.append(issue)
    if analysis.baseline is not None:
        for limit in grown:
            name = limit.name[len(STACK) + 1:] if limit.name != STACK else None
            if name is None:
                before = analysis.baseline.get(STACK)
                after = totals.full_nesting if totals else None
            else:
                root = analysis.root(name)
                before, after = analysis.baseline.get(name), root.worst_case if root else None
            if before is None or after is None:
                continue
            issue = _check(limit, after - before, Fraction(limit.size or 0), warn_at, "max_growth",
                           IssueCategory.REGRESSION, f"{limit.name} grew by {after - before} B ({before} B to {after} B)",
                           f"+{limit.size} B")
            if issue:
                issues.append(issue)
    if totals is not None and reserved is not None and not any(limit.name == STACK for limit in named):
        used = totals.full_nesting
        if used >= warn_at * reserved.size:
            verdict = "more than" if used > reserved.size else f"{_percent(used, Fraction(reserved.size))} of"
            issues.append(Issue(
                id="stack_reserved", severity=Severity.WARNING, category=IssueCategory.STACK,
                title=f"worst-case stack (full nesting) of {used} B is {verdict} the {reserved.size} B the image "
                      f"reserves ({reserved.source})",
                description=(f"Warnings from {_percent(warn_at, Fraction(1))} of the reserved stack; "
                             f"{totals.assumption}.")))
    return issues
