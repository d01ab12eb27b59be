"""`python -m quellmark`: the command line."""

from quellmark.cli import run

run()
