#!/usr/bin/env python3
"""Whether the study's intervals cover at their level: simulated studies at
the levels of variance the committed runs measure, as a markdown table."""

import sys

from heapbench.cli.coverage import main

if __name__ == "__main__":
    sys.exit(main())
