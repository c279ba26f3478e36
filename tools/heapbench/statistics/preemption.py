"""What preemption does to a round's log ratio, measured, and taken out.

Each timed run records its involuntary context switches: how often the
scheduler took its CPU away. A switch costs the run what it takes to get
the CPU and its caches back, so a round in which B was preempted more than
A has a larger log(B/A) than the pair's ratio. Over the committed runs of
12-26 the rounds' log ratio rose by 0.32-0.37% for each switch B had more
than A (14 standard errors from 0), while the sum of the two runs' switches
added nothing beyond it. Preemption is not shared evenly: a program that
runs 1.7 times as long as the other is preempted about 1.7 times as often,
so its pair's ratio moves with how busy the machine is (the Clang pairs
with the exchange left to the compiler, docs/study.md).

The slope is the within-comparison regression of the rounds' log ratios on
D = (B's switches - A's switches): each comparison's rounds centred on their
own means, so that only how the rounds of one comparison differ reads it
(the fixed-effects estimate of the analysis of covariance; Cochran,
"Analysis of covariance: its nature and uses", Biometrics 13, 1957),
pooled over every comparison of a study. A round is then read at D = 0:
log(B/A) - slope * D, the ratio that neither program's preemption moved
more than the other's. Pure functions of the runs.
"""

import dataclasses
import math
from typing import List, Optional, Sequence, Tuple

from heapbench.records.model import Run

Pair = Tuple[Run, Run]


@dataclasses.dataclass(frozen=True)
class Slope:
    per_switch: float  # the rise of log(B/A) for each switch B had more than A
    se: float
    rounds: int  # the rounds it was read from

    @property
    def measured(self) -> bool:
        return self.rounds > 0


NONE = Slope(per_switch=0.0, se=math.inf, rounds=0)


def difference(pair: Pair) -> Optional[int]:
    """B's involuntary switches less A's; None where either recorded none."""
    a, b = pair
    if a.involuntary_switches is None or b.involuntary_switches is None:
        return None
    return b.involuntary_switches - a.involuntary_switches


def _points(pairs: Sequence[Pair], phase: str) -> List[Tuple[float, float]]:
    """(D, log(B/A)) of the rounds with both times and both counts."""
    found = []
    for pair in pairs:
        d = difference(pair)
        a, b = pair[0].seconds(phase), pair[1].seconds(phase)
        if d is not None and a > 0 and b > 0:
            found.append((float(d), math.log(b / a)))
    return found


def slope(comparisons: Sequence[Sequence[Pair]], phase: str) -> Slope:
    """The pooled within-comparison slope of log(B/A) on D, over the rounds
    of `comparisons` (each a comparison's rounds); NONE where the rounds
    give no variation of D to read it from."""
    centred: List[Tuple[float, float]] = []
    groups = 0
    for pairs in comparisons:
        points = _points(pairs, phase)
        if len(points) < 2:
            continue
        groups += 1
        mean_d = math.fsum(d for d, _ in points) / len(points)
        mean_y = math.fsum(y for _, y in points) / len(points)
        centred += [(d - mean_d, y - mean_y) for d, y in points]
    # Exactly rounded sums: the same rounds give the same slope in whatever
    # order their comparisons come (a merge of merges, say).
    sxx = math.fsum(d * d for d, _ in centred)
    sxy = math.fsum(d * y for d, y in centred)
    freedom = len(centred) - groups - 1
    if sxx <= 0 or freedom <= 0:
        return NONE
    beta = sxy / sxx
    residual = math.fsum((y - beta * d) ** 2 for d, y in centred) / freedom
    return Slope(per_switch=beta, se=math.sqrt(residual / sxx), rounds=len(centred))


def at_equal_preemption(pair: Pair, phase: str, log_ratio: float, found: Slope) -> float:
    """A round's log ratio read at D = 0 (unchanged where D is unknown)."""
    d = difference(pair)
    return log_ratio if d is None or not found.measured else log_ratio - found.per_switch * d
