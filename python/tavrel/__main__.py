"""`python -m tavrel`: the tavrel command."""

import sys

from tavrel.cli import main

# Guarded: the worker processes of `tavrel train` import this module again.
if __name__ == "__main__":
    sys.exit(main())
