from quellmark.analysis.reserved_region_checks import (
    detect_reserved_region_violations as detect_reserved_region_violations,
)
from quellmark.analysis.reserved_region_checks import (
    detect_suspicious_section_placement as detect_suspicious_section_placement,
)
from quellmark.rules.base import RuleContext as RuleContext
from quellmark.rules.base import RuleEvaluation as RuleEvaluation

class ReservedRegionViolationRule:
    rule_id: str
    description: str
    def evaluate(self, context: RuleContext) -> RuleEvaluation: ...

class UnexpectedSectionLocationRule:
    rule_id: str
    description: str
    def evaluate(self, context: RuleContext) -> RuleEvaluation: ...
