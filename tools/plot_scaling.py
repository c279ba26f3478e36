#!/usr/bin/env python3
"""Turns the scaling benchmark's JSON into a plot and a Markdown table.

    build/release/bench/heap_scaling --benchmark_out=scaling.json --benchmark_out_format=json
    tools/plot_scaling.py scaling.json [--plot FILE.png|.svg] [--markdown FILE]

Exit status: 0 on success, 1 when the plot could not be written, 2 for a
usage error or an unreadable input.
"""

import sys

from heapbench.cli.plot_scaling import scaling_main

if __name__ == "__main__":
    sys.exit(scaling_main())
