"""tools/coverage.py: the coverage of the study's intervals in simulated
studies at the measured levels (heapbench.accuracy.coverage), printed as a
markdown table; runs nothing on the machine, writes no file."""

import argparse
import sys
from typing import List, Optional, Sequence

from heapbench.accuracy import coverage
from heapbench.accuracy.coverage import Case

LEVELS = (0.95, 0.992)
# (row, case, runs, machine): the rows of docs/study.md's table.
ROWS = [("one run, read alone", Case.ONE_RUN, 1, coverage.MEASURED),
        ("one run, the run level carried from five earlier runs", Case.CARRIED, 1,
         coverage.MEASURED),
        ("a merge of two runs", Case.MERGE, 2, coverage.MEASURED),
        ("a merge of five runs", Case.MERGE, 5, coverage.MEASURED),
        ("eight runs on three boots (1, 4 and 3 runs), the boot as a block", Case.BOOTS, 8,
         coverage.THREE_BOOTS),
        ("one run on a new boot, the levels carried from those eight runs", Case.CARRIED, 1,
         coverage.THREE_BOOTS)]


def table(found: Sequence[coverage.Coverage], names: Sequence[str]) -> str:
    lines = ["| case | level | intervals | covered, pairs at the machine's run level "
             "| covered, pairs with a run (or boot) level of their own | median half-width |",
             "|---|---|---|---|---|---|"]
    for name, row in zip(names, found):
        shifted = "-" if row.covered_shifted is None else "%.1f%%" % (100 * row.covered_shifted)
        lines.append("| %s | %.1f%% | %d | %.1f%% | %s | ±%.2f%% |"
                     % (name, 100 * row.confidence, row.intervals, 100 * row.covered, shifted,
                        100 * row.half_width))
    return "\n".join(lines) + "\n"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--studies", type=int, default=80,
                        help="simulated studies per case (default 80: some 3 minutes)")
    args = parser.parse_args(argv)
    if args.studies < 1:
        parser.error("--studies must be at least 1")
    found, names = [], []
    for name, case, runs, machine in ROWS:
        found += coverage.coverages(case, machine, LEVELS, args.studies, runs=runs)
        names += [name] * len(LEVELS)
    sys.stdout.write(table(found, names))
    return 0
