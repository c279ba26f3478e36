"""How far one sample lies from another: the Hodges-Lehmann estimate of the
shift between two independent samples and its Mann-Whitney interval
(Hollander, Wolfe and Chicken, Nonparametric Statistical Methods, 3rd ed.,
section 4.3).

Where the signed-rank interval (heapbench.statistics.signed_rank) compares the two
programs of one round, this compares two sets of rounds: the log ratios
measured under one condition (a program alone on the machine) with those
under another (other comparisons running beside it). The estimate is the
median of the m n differences y_j - x_i; the interval runs from the k-th
smallest to the k-th largest of them, where k comes from the rank-sum
statistic's normal approximation with its continuity correction, which is
close to exact for the hundreds of rounds this is used on. It needs only
that the two conditions' distributions have one shape, shifted.
"""

import math
import statistics
from typing import Sequence, Tuple

# Below this many values in either sample the normal approximation is not
# used: no interval is given.
SMALLEST_SAMPLE = 10


def critical_rank(m: int, n: int, confidence: float) -> int:
    """k: the rank, from either end, of the interval's ends among the m n
    differences; 0 when the samples are too small for an interval."""
    if min(m, n) < SMALLEST_SAMPLE:
        return 0
    z = statistics.NormalDist().inv_cdf(1 - (1 - confidence) / 2)
    k = math.floor(m * n / 2 - z * math.sqrt(m * n * (m + n + 1) / 12) - 0.5) + 1
    return max(k, 0)


def shift(before: Sequence[float], after: Sequence[float],
          confidence: float) -> Tuple[float, float, float]:
    """(estimate, low, high) of how far `after` lies above `before`; the
    interval is (-inf, inf) when the samples are too small for one."""
    differences = sorted(y - x for y in after for x in before)
    if not differences:
        return math.nan, -math.inf, math.inf
    total = len(differences)
    middle = total // 2
    estimate = (differences[middle] if total % 2
                else (differences[middle - 1] + differences[middle]) / 2)
    k = critical_rank(len(before), len(after), confidence)
    if k == 0:
        return estimate, -math.inf, math.inf
    return estimate, differences[k - 1], differences[total - k]
