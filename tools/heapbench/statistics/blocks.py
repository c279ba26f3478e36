"""One pair measured on several machines: the signed-rank test, estimate
and interval with the machine as a block, as pure functions of each
machine's log ratios.

A machine may move a ratio (another CPU, another cache), so its rounds are
not pooled with another's as if they were one sample. The statistic is the
sum over the blocks of each block's signed-rank statistic, that is the
number of within-block Walsh averages above 0, whose null distribution is
the convolution of the blocks' own; its estimate is the median of all
within-block Walsh averages, and its interval runs between two of them, as
the one-sample interval does: the combination of signed-rank statistics
across independent experiments and the Hodges-Lehmann estimate it gives
(Hodges and Lehmann, "Rank methods for combination of independent
experiments in analysis of variance", Annals of Mathematical Statistics
33, 1962; Lehmann, Nonparametrics: Statistical Methods Based on Ranks,
1975, chapter 3). Every Walsh average weighs the same, so a machine with
more rounds counts for more.

The null distribution of the sum is taken as normal, with a continuity
correction: the blocks of a study's pair have 16 rounds or more each.
One block is the one-sample case exactly (heapbench.statistics.signed_rank), so a
pair measured on one machine reads as it always has.
"""

import functools
import math
import statistics
from typing import List, Sequence, Tuple, Union

from heapbench.statistics import signed_rank

class Blocked(tuple):
    """A pair's log ratios, one sorted-or-not sequence per machine."""


Sample = Union[Sequence[float], Blocked]


def _blocks(values: Sample) -> List[List[float]]:
    if isinstance(values, Blocked):
        return [sorted(block) for block in values if len(block)]
    return [sorted(values)]


def _moments(sizes: Tuple[int, ...]) -> Tuple[int, float, float]:
    total = sum(n * (n + 1) // 2 for n in sizes)
    variance = sum(n * (n + 1) * (2 * n + 1) / 24 for n in sizes)
    return total, total / 2, math.sqrt(variance)


def lower_tail(sizes: Tuple[int, ...], t: int) -> float:
    """P(T <= t) for the sum of the blocks' signed-rank statistics."""
    if len(sizes) == 1:
        return signed_rank.lower_tail(sizes[0], t)
    total, mean, sd = _moments(sizes)
    if t < 0:
        return 0.0
    if t >= total:
        return 1.0
    return statistics.NormalDist().cdf((t + 0.5 - mean) / sd)


@functools.lru_cache(maxsize=None)
def interval_rank(sizes: Tuple[int, ...], confidence: float) -> Tuple[int, float]:
    """(k, coverage) as signed_rank.interval_rank, for blocks of `sizes`."""
    if len(sizes) == 1:
        return signed_rank.interval_rank(sizes[0], confidence)
    _, mean, sd = _moments(sizes)
    return signed_rank.normal_interval_rank(mean, sd, lambda t: lower_tail(sizes, t),
                                            confidence)


def _count_at_most(blocks: List[List[float]], t: float) -> int:
    return sum(signed_rank.count_at_most(block, t) for block in blocks)


def _order_statistic(blocks: List[List[float]], k: int) -> float:
    """The k-th smallest (1-based) of all within-block Walsh averages."""
    return signed_rank.within_blocks_order_statistic(blocks, k)


def estimate_and_interval(values: Sample, confidence: float
                          ) -> Tuple[float, float, float, float]:
    """(estimate, low, high, coverage), as signed_rank.estimate_and_interval."""
    blocks = _blocks(values)
    if len(blocks) <= 1:
        return signed_rank.estimate_and_interval(blocks[0] if blocks else [], confidence)
    sizes = tuple(len(block) for block in blocks)
    total = _moments(sizes)[0]
    k, coverage = interval_rank(sizes, confidence)
    middle = (total + 1) // 2
    estimate = (_order_statistic(blocks, middle) if total % 2 else
                (_order_statistic(blocks, middle) + _order_statistic(blocks, middle + 1)) / 2)
    if k == 0:
        return estimate, -math.inf, math.inf, 0.0
    return (estimate, _order_statistic(blocks, k), _order_statistic(blocks, total + 1 - k),
            coverage)


def p_value(values: Sample) -> float:
    """Two-sided p-value that the blocks share a centre of 0: the dual of
    the interval, as signed_rank.p_value is of its own."""
    blocks = _blocks(values)
    if len(blocks) <= 1:
        return signed_rank.p_value(blocks[0] if blocks else [])
    sizes = tuple(len(block) for block in blocks)
    at_most_zero = _count_at_most(blocks, 0.0)
    at_least_zero = _count_at_most([sorted(-x for x in block) for block in blocks], 0.0)
    return min(1.0, 2 * lower_tail(sizes, min(at_most_zero, at_least_zero)))


def size(values: Sample) -> int:
    """The rounds of all blocks."""
    return sum(len(block) for block in _blocks(values))
