"""`python -m quellmark`: the command line."""

import sys

from quellmark.cli import main

sys.exit(main())
