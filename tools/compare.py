#!/usr/bin/env python3
"""Compares two benchmark programs: the heap's, or any two that print the
same "LABEL: SECONDS" phases, or nothing (timed whole).

    tools/compare.py [run] [options] [PROGRAM_A PROGRAM_B]
    tools/compare.py analyze RESULTS.json [options]

Without programs it compares the project's two Release programs, building
them first. See heapbench/cli/compare.py for the exit statuses.
"""

import signal
import sys

try:
    from heapbench.cli.compare import main
except KeyboardInterrupt:  # SIGINT while starting: quietly, as later on
    sys.exit(128 + signal.SIGINT)

if __name__ == "__main__":
    sys.exit(main())
