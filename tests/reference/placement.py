from quellmark.analysis.reserved_region_checks import (
    detect_reserved_region_violations,
    detect_suspicious_section_placement,
)
from quellmark.rules.base import RuleContext, RuleEvaluation


class ReservedRegionViolationRule:
    rule_id = "reserved_region_violation"
    description = "Detects placements in reserved memory regions."

    def evaluate(self, context: RuleContext) -> RuleEvaluation:
        existing_ids = {issue.id for issue in context.report.issues}
        issues = [
            finding
            for finding in detect_reserved_region_violations(context.model)
            if finding.id not in existing_ids
        ]
        return RuleEvaluation(rule_id=self.rule_id, issues=issues)


class UnexpectedSectionLocationRule:
    rule_id = "unexpected_section_location"
    description = "Detects suspicious section locations and unmapped regions."

    def evaluate(self, context: RuleContext) -> RuleEvaluation:
        existing_ids = {issue.id for issue in context.report.issues}
        issues = [
            finding
            for finding in detect_suspicious_section_placement(context.model)
            if finding.id not in existing_ids
        ]
        return RuleEvaluation(rule_id=self.rule_id, issues=issues)
