"""The one error type of the loaders."""

from __future__ import annotations


class LoadError(ValueError):
    """An input that cannot be read: str() is one line, 'SOURCE: problem'."""

    def __init__(self, source: str, problem: str) -> None:
        self.source = source
        self.problem = problem
        super().__init__(f"{source}: {problem}")
