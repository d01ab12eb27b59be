import os
import sys

# The pure-Python models live in tests/reference/ and import as `reference.*`.
_TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if _TESTS_DIR not in sys.path:
    sys.path.insert(0, _TESTS_DIR)
