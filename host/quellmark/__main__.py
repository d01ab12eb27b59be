"""`python -m quellmark`: the command line."""

import sys

try:
    from quellmark.cli import run
except KeyboardInterrupt:  # Ctrl-C while the package loads
    sys.exit(130)

sys.exit(run())
