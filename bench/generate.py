#!/usr/bin/env python3
"""Whole-model generation throughput of tavrel_mod beside a NumPy loop.

`make bench` runs this after the kernel benchmark. It needs the installed
package (`make install`); the options are those of `tavrel bench`:

    python bench/generate.py --hidden 512 --seconds 2 --no-baseline
"""

import sys

from tavrel.benchmark import main

if __name__ == "__main__":
    sys.exit(main())
