"""Which rounds the machine disturbed, by a rule fixed before measuring.

A run that the scheduler preempted many times, or that waited for a page
from disk, measured the machine as much as the program. The rule looks only
at the operating system's account of the runs, never at their times, and
drops whole rounds (both programs), so the pairing stays fair:

  a round is disturbed when either of its runs had a major page fault, or
  more involuntary context switches than DISTURBED_FACTOR times the median
  of all measured runs of the comparison and at least DISTURBED_MINIMUM.

Being relative, the rule follows the machine's own level: about 8 switches
per run at raised priority, about 300 without, on this project's machine.

A round is dropped as well when either program left the CPU it was pinned
to or the priority it was started at (as its own record said at its end):
its run measured other conditions than the rest, whatever its times.
"""

import dataclasses
import statistics
from typing import Optional, Sequence, Tuple

from heapbench.records.model import Run

DISTURBED_FACTOR = 4
DISTURBED_MINIMUM = 20
RULE = ("a round is disturbed when either run had a major page fault, or more involuntary "
        "context switches than %d times the median run's and at least %d"
        % (DISTURBED_FACTOR, DISTURBED_MINIMUM))


@dataclasses.dataclass(frozen=True)
class Disturbance:
    recorded: bool  # False for files saved before resource use was recorded
    median_switches: Optional[float]
    max_switches: Optional[int]
    threshold: Optional[float]
    disturbed_rounds: Tuple[int, ...]
    # "round N B: how it left", for each run that left its CPU or priority
    left: Tuple[str, ...] = ()


def judge(pairs: Sequence[Tuple[Run, Run]]) -> Disturbance:
    """The Disturbance of complete rounds [(A run, B run)]."""
    runs = [run for pair in pairs for run in pair]
    left = tuple("round %d %s: %s" % (run.round, run.label, run.left) for run in runs
                 if run.left)
    moved = {run.round for run in runs if run.left}
    if not runs or any(run.involuntary_switches is None for run in runs):
        return Disturbance(recorded=False, median_switches=None, max_switches=None,
                           threshold=None, disturbed_rounds=tuple(sorted(moved)), left=left)
    switches = [run.involuntary_switches or 0 for run in runs]  # none is None, as above
    median = statistics.median(switches)
    threshold = max(DISTURBED_FACTOR * median, DISTURBED_MINIMUM)
    disturbed = tuple(a.round for a, b in pairs
                      if a.round in moved or any((run.involuntary_switches or 0) > threshold
                                                 or (run.major_faults or 0) > 0
                                                 for run in (a, b)))
    return Disturbance(recorded=True, median_switches=median, max_switches=max(switches),
                       threshold=threshold, disturbed_rounds=disturbed, left=left)
