#!/usr/bin/env python3
"""A study's pairs against the memory-speed probe beside their runs."""

import sys

from heapbench.cli.memory_speed import main

if __name__ == "__main__":
    sys.exit(main())
