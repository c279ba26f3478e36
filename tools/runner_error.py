#!/usr/bin/env python3
"""The runner's own error: on simulated noise, and on this machine.

    tools/runner_error.py simulate --out bench/results/runner-simulation-DATE.json
    tools/runner_error.py machine --cpus 8,9,10,11 --comparisons 32 \
        --out bench/results/runner-aa-DATE.json
"""

import sys

from heapbench.cli.runner_error import main

if __name__ == "__main__":
    sys.exit(main())
