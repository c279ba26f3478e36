#!/usr/bin/env python3
"""Which style is faster, and why, on each compiler: builds GCC and Clang at
-O2 and -O3, times the ladder of one-change pairs with the runner, counts
them, and writes JSON, a Markdown table and a plot under bench/results/.

    tools/study.py            the full study (about 25 minutes)
    tools/study.py --quick    one setting, few rounds: that it all runs
"""

import sys

from heapbench.study import main

if __name__ == "__main__":
    sys.exit(main())
