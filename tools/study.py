#!/usr/bin/env python3
"""Which style is faster, and why, on each compiler: builds GCC and Clang at
-O2 and -O3, times the ladder of one-change pairs with the runner, counts
them, corrects their verdicts together, and writes JSON, a Markdown table
and figures under bench/results/.

    tools/study.py                the full study, every CPU but CPUs 0 and 1 (about 51 minutes)
    tools/study.py --axis setup   allocators, huge pages, linking, profile feedback (about 26)
    tools/study.py --quick        one setting, few rounds: that it all runs
    tools/study.py --shard 1/2    half of the pairs, for two machines; --merge joins the files
    tools/study.py --dask ADDR    one shard on each worker of a Dask cluster ('local' for one here)
"""

import sys

from heapbench.cli.study import main

if __name__ == "__main__":
    sys.exit(main())
