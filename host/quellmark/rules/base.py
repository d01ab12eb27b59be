"""What a placement rule receives and returns."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any


@dataclass
class RuleContext:
    model: Any   # the NormalizedBuildModel under analysis
    report: Any  # the AnalysisReport assembled so far


@dataclass
class RuleEvaluation:
    rule_id: str
    issues: list = field(default_factory=list)
