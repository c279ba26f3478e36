"""The Hodges-Lehmann estimate of a centre and its Wilcoxon signed-rank
interval, in O(n log n).

Why these for the rounds' log ratios log(B/A): each round runs A and B back
to back, so under "no difference" the round's log ratio is the difference of
two draws of the same noise, and such a difference is symmetric about 0
whatever the noise's shape. The signed-rank interval needs just that
symmetry, so it stays distribution-free where it matters, and it is far
more efficient than the sign test's interval for the median (about 95% of
the t interval's efficiency under normal noise against 64%): the same
rounds resolve differences about 1.3 times smaller.

The estimate is the median of the n(n+1)/2 Walsh averages (x_i + x_j) / 2,
i <= j; the interval at confidence c runs from the k-th smallest to the k-th
largest of them, where k is the largest rank with P(T <= k - 1) <= (1 - c)/2
for the signed-rank statistic T under symmetry (Hollander, Wolfe and
Chicken, Nonparametric Statistical Methods, 3rd ed., section 3.3). T's
distribution is exact up to EXACT_UP_TO samples and normal beyond, with a
continuity correction.

Order statistics of the Walsh averages are found without forming them: the
number of averages at most t is counted in O(n) on the sorted sample, and t
is bisected; so an interval costs the sort plus a bounded number of O(n)
passes.
"""

import functools
import math
import statistics
from typing import Callable, List, Sequence, Tuple

EXACT_UP_TO = 60
# Samples this small have all their Walsh averages formed and sorted: faster
# in Python than the bisection, and exact.
DIRECT_UP_TO = 200
_BISECTIONS = 200


@functools.lru_cache(maxsize=None)
def _null_counts(n: int) -> List[int]:
    """How many of the 2^n sign patterns give each value of T, 0..n(n+1)/2."""
    counts = [1]
    for rank in range(1, n + 1):
        grown = counts + [0] * rank
        for value, count in enumerate(counts):
            grown[value + rank] += count
        counts = grown
    return counts


def lower_tail(n: int, t: int) -> float:
    """P(T <= t) for the signed-rank statistic of n samples under symmetry."""
    if t < 0:
        return 0.0
    total = n * (n + 1) // 2
    if t >= total:
        return 1.0
    if n <= EXACT_UP_TO:
        counts = _null_counts(n)
        return sum(counts[: t + 1]) / 2 ** n
    mean = total / 2
    sd = math.sqrt(n * (n + 1) * (2 * n + 1) / 24)
    return statistics.NormalDist().cdf((t + 0.5 - mean) / sd)


@functools.lru_cache(maxsize=None)
def interval_rank(n: int, confidence: float) -> Tuple[int, float]:
    """(k, coverage): the rank of the interval's ends among the Walsh
    averages, and what that interval covers; (0, 0.0) when not even the
    full range reaches `confidence`."""
    total = n * (n + 1) // 2
    if n <= EXACT_UP_TO:
        counts = _null_counts(n)
        tail, k = 0, 0
        for value in range(total // 2 + 1):
            tail += counts[value]  # P(T <= value) * 2^n
            if 1 - 2 * tail / 2 ** n < confidence:
                break
            k = value + 1
        if k == 0:
            return 0, 0.0
        return k, 1 - 2 * lower_tail(n, k - 1)
    return normal_interval_rank(total / 2, math.sqrt(n * (n + 1) * (2 * n + 1) / 24),
                                lambda t: lower_tail(n, t), confidence)


def normal_interval_rank(mean: float, sd: float, tail: Callable[[int], float],
                         confidence: float) -> Tuple[int, float]:
    """(k, coverage) for a statistic of `mean` and `sd` whose lower tail
    P(T <= t) is tail(t): the normal guess at k, lowered until the
    interval covers `confidence`."""
    z = statistics.NormalDist().inv_cdf(1 - (1 - confidence) / 2)
    k = max(0, math.floor(mean + 0.5 - z * sd))
    while k > 0 and 1 - 2 * tail(k - 1) < confidence:
        k -= 1
    if k == 0:
        return 0, 0.0
    return k, 1 - 2 * tail(k - 1)


def count_at_most(ordered: Sequence[float], t: float) -> int:
    """How many Walsh averages of `ordered` (sorted) are at most t."""
    twice = 2 * t
    count, j = 0, len(ordered) - 1
    for i, x in enumerate(ordered):
        while j >= i and x + ordered[j] > twice:
            j -= 1
        if j < i:
            break
        count += j - i + 1
    return count


def largest_at_most(ordered: Sequence[float], t: float) -> float:
    """The largest Walsh average of `ordered` that is at most t."""
    twice = 2 * t
    best, j = -math.inf, len(ordered) - 1
    for i, x in enumerate(ordered):
        while j >= i and x + ordered[j] > twice:
            j -= 1
        if j < i:
            break
        best = max(best, (x + ordered[j]) / 2)
    return best


def walsh_order_statistic(ordered: Sequence[float], k: int) -> float:
    """The k-th smallest (1-based) Walsh average of the sorted sample."""
    return within_blocks_order_statistic([ordered], k)


def within_blocks_order_statistic(blocks: Sequence[Sequence[float]], k: int) -> float:
    """The k-th smallest (1-based) of the Walsh averages formed within each
    of the sorted samples `blocks` (heapbench.statistics.blocks: a pair measured on
    several machines)."""
    def at_most(t: float) -> int:
        return sum(count_at_most(block, t) for block in blocks)
    low, high = min(block[0] for block in blocks), max(block[-1] for block in blocks)
    if at_most(low) >= k:
        return low
    # Invariant: fewer than k averages are <= low; at least k are <= high.
    for _ in range(_BISECTIONS):
        middle = (low + high) / 2
        if middle <= low or middle >= high:
            break
        if at_most(middle) >= k:
            high = middle
        else:
            low = middle
    return max(largest_at_most(block, high) for block in blocks)


def _walsh_averages(ordered: Sequence[float]) -> List[float]:
    n = len(ordered)
    return sorted((ordered[i] + ordered[j]) / 2 for i in range(n) for j in range(i, n))


def estimate_and_interval(values: Sequence[float],
                          confidence: float) -> Tuple[float, float, float, float]:
    """(estimate, low, high, coverage) of the centre of `values`; the
    interval is (-inf, inf) with coverage 0 when too few values can give one
    at `confidence`; the estimate is NaN for no values."""
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return math.nan, -math.inf, math.inf, 0.0
    total = n * (n + 1) // 2
    k, coverage = interval_rank(n, confidence)
    if n <= DIRECT_UP_TO:
        averages = _walsh_averages(ordered)

        def nth(rank: int) -> float:
            return averages[rank - 1]
    else:
        def nth(rank: int) -> float:
            return walsh_order_statistic(ordered, rank)
    middle = (total + 1) // 2
    estimate = nth(middle) if total % 2 else (nth(middle) + nth(middle + 1)) / 2
    if k == 0:
        return estimate, -math.inf, math.inf, 0.0
    return estimate, nth(k), nth(total + 1 - k), coverage


def p_value(values: Sequence[float]) -> float:
    """Two-sided p-value of the signed-rank test that `values` are centred
    on 0. It is the dual of estimate_and_interval's interval: the interval
    at confidence c excludes 0 exactly when this is at most 1 - c, since the
    signed-rank statistic is the number of Walsh averages above 0 (Tukey).

    The interval [W(k), W(N+1-k)] excludes 0 when fewer than k averages are
    at most 0, or fewer than k are at least 0: so the tail is taken at the
    smaller of those two counts. An average of exactly 0 counts on both
    sides, so rounds that tie (a log ratio of exactly 0) never make a
    difference, and a sample of nothing but ties has p-value 1."""
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return 1.0
    at_most_zero = count_at_most(ordered, 0.0)
    at_least_zero = count_at_most(sorted(-x for x in ordered), 0.0)
    return min(1.0, 2 * lower_tail(n, min(at_most_zero, at_least_zero)))
