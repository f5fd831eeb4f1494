"""`python -m tavrel`: the tavrel command."""

import sys

from tavrel.cli import main

sys.exit(main())
