"""One pair's log ratios in blocks, with the block as a random effect: its
estimate, interval and p-value, as pure functions of the blocks' rounds.

A block is rounds measured together: a stage of a study's pair (one CPU,
one stretch of time, as each run records it), and one level up, a run of
the study on one machine and boot. The ratio of two programs
moves from block to block beyond what the rounds within a block give
(docs/noise.md, "The levels of the variance"): another CPU, another time,
another boot. So the blocks do not share one shift, and an interval that
pools their rounds as one sample is too narrow for the next block, let
alone the next run. Each block is summarised by its Hodges-Lehmann
estimate and a variance read from its signed-rank interval at 95%; the
blocks are then combined by the random-effects model of DerSimonian and
Laird ("Meta-analysis in clinical trials", Controlled Clinical Trials 7,
1986): each block's estimate is the pair's ratio, plus a block effect of
variance tau^2, plus its own error; the estimate weighs each block by
1 / (its variance + tau^2), and the interval is normal with the variance
of that weighted mean. When the blocks agree, tau^2 is 0 and the interval
is as narrow as the rounds give; when they disagree, it widens.

tau^2 at each level is pooled over every pair of the study
(`pooled_excess`): DerSimonian and Laird's moment estimate, its numerator
and denominator summed over the pairs, the levels' variance taken as the
machine's, as Kalibera and Jones do ("Rigorous benchmarking in reasonable
time", ISMM 2013). A pair has a handful of stages and one or two runs, too
few to measure tau^2 alone: with five stages that agree, the pair's own
estimate is above 0 about half the time, and would widen its interval by up
to 80% for nothing; forty pairs measure the level well. So when the study's
blocks agree its intervals are as narrow as the rounds give, and when they
disagree every interval widens by what the disagreement is. Nested blocks
(runs of stages) are combined level by level: each run's stages first, with
the stage level's tau^2, then the runs, with the larger of the run level's
and the pair's own: a run's effect was seen to differ from program to
program, so a pair whose runs disagree widens on its own.

The interval is normal, also at the study's strictest levels (a first
look spends 1/64 of a few per cent): each block's estimate is a
Hodges-Lehmann estimate of 16 to 32 rounds (a last stage cut short by the
time may be fewer, never below SMALLEST_BLOCK), near normal whatever the
rounds' own tails.

A plain sequence of log ratios is one block without levels: the exact
one-sample signed-rank interval and test (heapbench.statistics.signed_rank),
as the runner reads its comparisons. So is a single block at a level whose
tau^2 is 0.
"""

import functools
import math
import statistics
from typing import List, Optional, Sequence, Tuple, Union

from heapbench.statistics import signed_rank

# The confidence of the signed-rank interval a block's variance is read from.
BLOCK_CONFIDENCE = 0.95
# A block with fewer rounds has no finite interval at BLOCK_CONFIDENCE: it
# is joined to the block before it.
SMALLEST_BLOCK = 6
# A block whose rounds are all alike has no spread to read; this keeps its
# weight finite.
LEAST_VARIANCE = 1e-12


class Blocked(tuple):
    """A pair's log ratios in blocks: each a sequence of log ratios, or
    itself Blocked (the stages of one run, the runs of a study)."""


Sample = Union[Sequence[float], Blocked]
# tau^2 of each level from the innermost out: (between stages, between runs).
Levels = Sequence[float]
# (estimate, variance) of a block or of blocks combined.
Summary = Tuple[float, float]


def depth(values: Sample) -> int:
    """0 for a plain sequence, 1 for blocks of rounds, 2 for blocks of those."""
    if not isinstance(values, Blocked):
        return 0
    return 1 + max((depth(block) for block in values), default=0)


def _joined(values: Blocked) -> List[List[float]]:
    """The blocks of rounds, each too small to read joined to the one before."""
    found: List[List[float]] = []
    for block in values:
        block = list(block)
        if found and len(block) < SMALLEST_BLOCK:
            found[-1] += block
        elif block:
            found.append(block)
    if len(found) > 1 and len(found[0]) < SMALLEST_BLOCK:
        found[1] = found[0] + found[1]
        del found[0]
    return found


def block_summary(values: Sequence[float]) -> Optional[Summary]:
    """(Hodges-Lehmann estimate, its variance) of one block's log ratios,
    the variance that of a normal estimate with the width of the block's
    signed-rank interval at BLOCK_CONFIDENCE; None without such an interval."""
    return _block_summary(tuple(sorted(values)))


# A study judges every pair again after each stage, from the same blocks.
@functools.lru_cache(maxsize=4096)
def _block_summary(values: Tuple[float, ...]) -> Optional[Summary]:
    estimate, low, high, coverage = signed_rank.estimate_and_interval(values,
                                                                       BLOCK_CONFIDENCE)
    if not (math.isfinite(low) and math.isfinite(high)):
        return None
    z = statistics.NormalDist().inv_cdf((1 + coverage) / 2)
    return estimate, max(LEAST_VARIANCE, ((high - low) / (2 * z)) ** 2)


def excess(summaries: Sequence[Summary]) -> Tuple[float, float]:
    """(Q - (k - 1), sum w - sum w^2 / sum w): the numerator and denominator
    of DerSimonian and Laird's moment estimate of tau^2 over k blocks."""
    weights = [1 / variance for _, variance in summaries]
    total = sum(weights)
    fixed = sum(w * y for w, (y, _) in zip(weights, summaries)) / total
    q = sum(w * (y - fixed) ** 2 for w, (y, _) in zip(weights, summaries))
    return q - (len(summaries) - 1), total - sum(w * w for w in weights) / total


def own_tau2(summaries: Sequence[Summary]) -> float:
    """DerSimonian and Laird's moment estimate of tau^2 from these blocks
    alone, floored at 0."""
    if len(summaries) < 2:
        return 0.0
    numerator, denominator = excess(summaries)
    return max(0.0, numerator / denominator) if denominator > 0 else 0.0


def combine(summaries: Sequence[Summary], tau2: float) -> Summary:
    """(random-effects estimate, its variance) of blocks whose effects have
    variance `tau2`: each block weighed by 1 / (its variance + tau2)."""
    weights = [1 / (variance + tau2) for _, variance in summaries]
    total = sum(weights)
    return sum(w * y for w, (y, _) in zip(weights, summaries)) / total, 1 / total


def level_summaries(values: Blocked, levels: Levels) -> List[Summary]:
    """The summaries of the blocks of `values`, each inner level combined
    with its own tau^2; blocks with no summary left out."""
    if depth(values) <= 1:
        found = [block_summary(block) for block in _joined(values)]
        return [summary for summary in found if summary is not None]
    inner = [summarise(block, levels) for block in values]
    return [summary for summary in inner if summary is not None]


def summarise(values: Blocked, levels: Levels) -> Optional[Summary]:
    """(estimate, variance) of blocks, with the block as a random effect at
    every level; None with no block that gives one."""
    level = depth(values) - 1
    summaries = level_summaries(values, levels)
    if not summaries:
        return None
    tau2 = levels[level] if level < len(levels) else 0.0
    if level >= 1:
        # Runs (and machines) move one pair more than another: between the
        # two runs of 12-26 the GCC -O3 node program's pairs all moved by
        # some 2% together, the others not. So a pair whose runs disagree
        # more than the study's level gets its own.
        tau2 = max(tau2, own_tau2(summaries))
    return combine(summaries, tau2)


def _exact(values: Sample, levels: Levels) -> Optional[List[float]]:
    """The rounds, when `values` is read as one sample exactly: a plain
    sequence, or one block of rounds whose level has no tau^2."""
    if not isinstance(values, Blocked):
        return sorted(values)
    if depth(values) == 1:
        blocks = _joined(values)
        if len(blocks) <= 1 and not (levels and levels[0] > 0):
            return sorted(blocks[0]) if blocks else []
    return None


def estimate_and_interval(values: Sample, confidence: float, levels: Levels = ()
                          ) -> Tuple[float, float, float, float]:
    """(estimate, low, high, coverage), as signed_rank.estimate_and_interval:
    the random-effects estimate and its normal interval at `confidence`."""
    exact = _exact(values, levels)
    if exact is not None:
        return signed_rank.estimate_and_interval(exact, confidence)
    found = summarise(values, levels)  # type: ignore[arg-type]
    if found is None:
        return math.nan, -math.inf, math.inf, 0.0
    estimate, variance = found
    z = statistics.NormalDist().inv_cdf(1 - (1 - confidence) / 2)
    spread = z * math.sqrt(variance)
    return estimate, estimate - spread, estimate + spread, confidence


def p_value(values: Sample, levels: Levels = ()) -> float:
    """Two-sided p-value that the pair's ratio is 1 (log 0): the dual of
    the interval, so that the interval at 1 - alpha excludes 0 exactly
    when this is at most alpha."""
    exact = _exact(values, levels)
    if exact is not None:
        return signed_rank.p_value(exact)
    found = summarise(values, levels)  # type: ignore[arg-type]
    if found is None:
        return 1.0
    estimate, variance = found
    return min(1.0, 2 * statistics.NormalDist().cdf(-abs(estimate) / math.sqrt(variance)))


def pooled_excess(samples: Sequence[Blocked], level: int, levels: Levels = ()) -> float:
    """tau^2 at `level` (0 between stages, 1 between runs) pooled over the
    pairs `samples`, each a pair's blocks: the sum of their DerSimonian-
    Laird numerators over the sum of their denominators, floored at 0. The
    inner levels are combined with `levels` first. Pairs with fewer than
    two blocks at the level give nothing."""
    numerator = denominator = 0.0
    for sample in samples:
        for at_level in _at_level(sample, level):
            summaries = level_summaries(at_level, levels)
            if len(summaries) >= 2:
                top, bottom = excess(summaries)
                numerator, denominator = numerator + top, denominator + bottom
    return max(0.0, numerator / denominator) if denominator > 0 else 0.0


def _at_level(sample: Blocked, level: int) -> List[Blocked]:
    """The Blocked values within `sample` whose blocks are at `level`."""
    if depth(sample) - 1 == level:
        return [sample]
    if depth(sample) - 1 < level:
        return []
    return [found for block in sample if isinstance(block, Blocked)
            for found in _at_level(block, level)]


def size(values: Sample) -> int:
    """The rounds of all blocks."""
    if isinstance(values, Blocked):
        return sum(size(block) for block in values)
    return len(values)
