#!/usr/bin/env python3
"""Writes docs/results.md from the committed results (--check: is it current?)."""

import sys

from heapbench.cli.results_page import main

if __name__ == "__main__":
    sys.exit(main())
