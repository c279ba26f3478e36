#!/usr/bin/env python3
"""What each compiler setting does to the two heaps, as facts that need no
timing (--check: are the committed ones still true?)."""

import sys

from heapbench.cli.codegen_facts import main

if __name__ == "__main__":
    sys.exit(main())
