"""tools/coverage.py: the coverage of the study's intervals in simulated
studies at the measured levels (heapbench.accuracy.coverage), printed as a
markdown table; runs nothing on the machine, writes no file."""

import argparse
import dataclasses
import multiprocessing
import sys
from typing import List, NamedTuple, Optional, Sequence

from heapbench.accuracy import coverage
from heapbench.accuracy.coverage import Case
from heapbench.output import tables

# The two levels a reader knows, and the narrowest and widest a study of
# 120 comparisons prints its cells at.
LEVELS = (0.95, 0.9906, 0.9997)
# Pairs whose run level is their own, as the GCC -O3 node program's pairs
# had between the two runs of 12-26, at the noise page's other levels.
RUNS = dataclasses.replace(coverage.NOISE_PAGE, shift_sd=0.014, boots=(), boot_sd=0.0)


class Row(NamedTuple):
    name: str
    case: Case
    runs: int
    machine: coverage.Machine


# The cases whose moving pairs the study's reading covers least. For them,
# the most any reading could cover those pairs at the study's level with the
# like pairs' median half-width at most WIDEST times the pooled one is given
# too (coverage.most_covered).
BOUND_ROWS = [
    Row("eight runs on three boots (1, 4 and 3 runs), boots moving by 1.4%", Case.BOOTS, 8,
        coverage.NOISE_PAGE_THREE_BOOTS),
    Row("the same, boots moving by 2%", Case.BOOTS, 8,
        dataclasses.replace(coverage.NOISE_PAGE_THREE_BOOTS, shifted_boot_sd=0.02)),
    Row("nine runs on four boots (1, 4, 3 and 1 runs), boots moving by 1.4%", Case.BOOTS, 9,
        coverage.NOISE_PAGE),
    Row("the same, boots moving by 2%", Case.BOOTS, 9,
        dataclasses.replace(coverage.NOISE_PAGE, shifted_boot_sd=0.02)),
]
BOUND_LEVEL = 0.9906
WIDEST = 1.5

ROWS = [
    Row("one run, read alone", Case.ONE_RUN, 1, RUNS),
    Row("one run, the run level carried from five earlier runs", Case.CARRIED, 1, RUNS),
    Row("a merge of two runs", Case.MERGE, 2, RUNS),
    Row("a merge of five runs", Case.MERGE, 5, RUNS),
    Row("two boots of two runs each, boots moving by 1.4%", Case.BOOTS, 4,
        dataclasses.replace(coverage.NOISE_PAGE, boots=(2, 2))),
    *BOUND_ROWS,
    Row("five boots of one run each, boots moving by 1.4%", Case.BOOTS, 5,
        dataclasses.replace(coverage.NOISE_PAGE, boots=(1,) * 5)),
    Row("nine boots of one run each, boots moving by 1.4%", Case.BOOTS, 9,
        dataclasses.replace(coverage.NOISE_PAGE, boots=(1,) * 9)),
    Row("one run on a new boot, the levels carried from the nine runs", Case.CARRIED, 1,
        coverage.NOISE_PAGE),
    Row("one run, 4 pairs of 40 whose stages are 3% apart", Case.ONE_RUN, 1,
        coverage.UNLIKE_STAGES),
]


def _part(task) -> coverage.Simulated:
    row, studies, seed = task
    return coverage.simulated(row.case, row.machine, LEVELS, studies, runs=row.runs, seed=seed)


def table(found: Sequence[coverage.Coverage], names: Sequence[str]) -> str:
    rows = []
    for name, row in zip(names, found):
        shifted = "-" if row.covered_shifted is None else "%.2f%% ± %.2f" % (
            100 * row.covered_shifted, 100 * row.covered_shifted_se)
        rows.append([name, "%.2f%%" % (100 * row.confidence), "%d" % row.studies,
                     "%d" % row.intervals,
                     "%.2f%% ± %.2f" % (100 * row.covered, 100 * row.covered_se), shifted,
                     "±%.2f%%" % (100 * row.half_width),
                     "±%.2f%% (%.2f times)" % (100 * row.pooled_half_width,
                                               row.half_width / row.pooled_half_width)])
    return "\n".join(tables.markdown(
        ["case", "level", "studies", "intervals", "covered, pairs at the machine's levels",
         "covered, pairs with a run (or boot, or stage) level of their own", "median half-width",
         "the same, every pair at the pool taken as known"], rows)) + "\n"


def bound_table(found: Sequence[coverage.Bound], names: Sequence[str]) -> str:
    rows = [[name, "%.2f%%" % (100 * row.confidence), "%d" % row.studies,
             "%.2f times the pooled" % row.widest,
             "%.2f%% ± %.2f" % (100 * row.most, 100 * row.most_se),
             "%.2f%% ± %.2f" % (100 * row.growing, 100 * row.growing_se)]
            for name, row in zip(names, found)]
    return "\n".join(tables.markdown(
        ["case", "level", "studies", "median half-width of the like pairs, at most",
         "covered at most, pairs whose boots move",
         "covered as wide up to the like pairs' median spread, wider as the spread above it"],
        rows)) + "\n"


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--studies", type=int, default=80,
                        help="simulated studies per case (default 80: about 2 minutes on one "
                             "CPU)")
    parser.add_argument("--jobs", type=int, default=1,
                        help="processes to simulate in (default 1); each simulates its share "
                             "of a case's studies from a seed of its own")
    args = parser.parse_args(argv)
    if args.studies < 1:
        parser.error("--studies must be at least 1")
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    jobs = min(args.jobs, args.studies)
    shares = [args.studies // jobs + (i < args.studies % jobs) for i in range(jobs)]
    tasks = [(row, share, seed) for row in ROWS for seed, share in enumerate(shares, 1)]
    if jobs > 1:
        with multiprocessing.Pool(jobs) as pool:
            parts = pool.map(_part, tasks)
    else:
        parts = [_part(task) for task in tasks]
    found, names = [], []
    for i, row in enumerate(ROWS):
        found += coverage.summarised(row.case, row.machine, LEVELS, row.runs,
                                     parts[i * jobs:(i + 1) * jobs])
        names += [row.name] * len(LEVELS)
    sys.stdout.write(table(found, names))
    # The bound reads the very studies whose coverage the first table gives.
    at = [ROWS.index(row) for row in BOUND_ROWS]
    sys.stdout.write("\n" + bound_table(
        [coverage.most_covered(BOUND_LEVEL, WIDEST, parts[i * jobs:(i + 1) * jobs]) for i in at],
        [row.name for row in BOUND_ROWS]))
    return 0
