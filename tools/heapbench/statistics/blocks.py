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
1 / (its variance + tau^2), and the interval is that of the weighted
mean with its variance. When the blocks agree, tau^2 is 0 and the interval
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

The estimate is near normal also at the study's strictest levels (a first
look spends 1/64 of a few per cent): each block's estimate is a
Hodges-Lehmann estimate of 16 to 32 rounds (a last stage cut short by the
time may be fewer, never below SMALLEST_BLOCK), near normal whatever the
rounds' own tails; what is not normal is a variance estimated from them.

A plain sequence of log ratios is one block without levels: the exact
one-sample signed-rank interval and test (heapbench.statistics.signed_rank),
as the runner reads its comparisons. So is a single block at a level whose
tau^2 is 0.

Four corrections make the intervals cover at their level, each measured
by simulation at the levels the committed runs show (heapbench.accuracy.
coverage; docs/study.md, "Do the intervals cover?"):

- A block's variance is estimated from its rounds, with df = n - 1
  degrees of freedom. Taken as known, under a normal quantile, the blocks
  that look steady by chance weigh most, and the 95% interval of a pair of
  three stages (16, 16 and 32 rounds) covered 93.0%. So each block's
  variance is scaled by df / (df - 2), by which 1 / (its estimate) exceeds
  1 / (its variance) on average (the mean of an inverse chi^2), and the
  interval takes Student's t, its degrees of freedom those of the weighted
  mean's variance by Welch and Satterthwaite's approximation
  (Satterthwaite, "An approximate distribution of estimates of variance
  components", Biometrics Bulletin 2, 1946). Together they cover 95.0%;
  the t alone, 94.2%. A level's pooled tau^2 is taken as known: forty
  pairs measure it.
- A pair whose runs disagree more than the pooled run level has its own
  tau^2 from k runs, k - 1 degrees of freedom: taken as known under a
  normal quantile, such a pair covered 94.4% in a merge of two runs at 99.2%.
  Its interval is then Hartung and Knapp's ("On tests of the overall
  treatment effect in meta-analysis with normally distributed responses",
  Statistics in Medicine 20, 2001), as Sidik and Jonkman derived it ("A
  simple confidence interval for meta-analysis", Statistics in Medicine 21,
  2002): the weighted spread of the runs about their estimate, never below
  what the runs' own variances give (the modification of Roever, Knapp and
  Friede, BMC Medical Research Methodology 15:99, 2015), under t with k - 1
  degrees of freedom.
- A pair whose stages clearly disagree beyond the pooled stage level
  (Cochran's Q at p < OUTLIER_P) takes its own, as a pair's runs do, and
  no pair whose blocks so disagree is pooled: unlike pairs, such as those
  with conditional moves, would otherwise set every pair's level.
- One run cannot see its own run's effect. A level measured in earlier
  runs can be carried into its interval (`Carried`: Kalibera and Jones's
  way, the level's variance measured once and added), with the degrees of
  freedom it was measured with, so that one run's interval is about the
  next run too.
"""

import functools
import math
import random
import statistics
from typing import List, NamedTuple, Optional, Sequence, Tuple, Union

from heapbench.statistics import chi_square, signed_rank, student_t

# The confidence of the signed-rank interval a block's variance is read from.
BLOCK_CONFIDENCE = 0.95
# A block with fewer rounds has no finite interval at BLOCK_CONFIDENCE: it
# is joined to the block before it.
SMALLEST_BLOCK = 6
# A block whose rounds are all alike has no spread to read; this keeps its
# weight finite.
LEAST_VARIANCE = 1e-12
# Blocks whose Cochran's Q at the pooled level has a p-value below this
# disagree beyond it: their pair takes its own level, and leaves the pool.
OUTLIER_P = 0.001


class Blocked(tuple):
    """A pair's log ratios in blocks: each a sequence of log ratios, or
    itself Blocked (the stages of one run, the runs of a study)."""


Sample = Union[Sequence[float], Blocked]
# tau^2 of each level from the innermost out: (between stages, between runs).
Levels = Sequence[float]


class Summary(NamedTuple):
    """A block's estimate, or blocks' combined, with its variance and the
    degrees of freedom that variance was estimated with (inf: known)."""

    estimate: float
    variance: float
    df: float = math.inf


class Carried(NamedTuple):
    """A level's tau^2 measured elsewhere, added to an interval that cannot
    measure it, with the degrees of freedom it was measured with."""

    tau2: float
    df: float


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
    """The Hodges-Lehmann estimate of one block's log ratios, with the
    variance of a normal estimate with the width of the block's signed-rank
    interval at BLOCK_CONFIDENCE, scaled by df / (df - 2) for the n - 1
    degrees of freedom it is read with; None without such an interval."""
    return _block_summary(tuple(sorted(values)))


# A study judges every pair again after each stage, from the same blocks.
@functools.lru_cache(maxsize=1 << 15)
def _block_summary(values: Tuple[float, ...]) -> Optional[Summary]:
    estimate, low, high, coverage = signed_rank.estimate_and_interval(values,
                                                                       BLOCK_CONFIDENCE)
    if not (math.isfinite(low) and math.isfinite(high)):
        return None
    z = statistics.NormalDist().inv_cdf((1 + coverage) / 2)
    df = len(values) - 1
    read = max(LEAST_VARIANCE, ((high - low) / (2 * z)) ** 2)
    return Summary(estimate, read * df / (df - 2), df)


def excess(summaries: Sequence[Summary]) -> Tuple[float, float]:
    """(Q - (k - 1), sum w - sum w^2 / sum w): the numerator and denominator
    of DerSimonian and Laird's moment estimate of tau^2 over k blocks."""
    weights = [1 / s.variance for s in summaries]
    total = sum(weights)
    fixed = sum(w * s.estimate for w, s in zip(weights, summaries)) / total
    q = sum(w * (s.estimate - fixed) ** 2 for w, s in zip(weights, summaries))
    return q - (len(summaries) - 1), total - sum(w * w for w in weights) / total


def own_tau2(summaries: Sequence[Summary]) -> float:
    """DerSimonian and Laird's moment estimate of tau^2 from these blocks
    alone, floored at 0."""
    if len(summaries) < 2:
        return 0.0
    numerator, denominator = excess(summaries)
    return max(0.0, numerator / denominator) if denominator > 0 else 0.0


def combine(summaries: Sequence[Summary], tau2: float) -> Summary:
    """The random-effects estimate of blocks whose effects have variance
    `tau2` (taken as known), each block weighed by 1 / (its variance +
    tau2), with its variance and their Welch-Satterthwaite degrees of
    freedom."""
    weights = [1 / (s.variance + tau2) for s in summaries]
    total = sum(weights)
    estimate = sum(w * s.estimate for w, s in zip(weights, summaries)) / total
    # The weighted mean's variance is sum (w_i / W)^2 (v_i + tau2) = 1 / W;
    # of each term, v_i is estimated with the block's df, tau2 is not.
    spread = sum((w / total) ** 4 * s.variance ** 2 / s.df
                 for w, s in zip(weights, summaries) if math.isfinite(s.df))
    df = (1 / total) ** 2 / spread if spread > 0 else math.inf
    return Summary(estimate, 1 / total, df)


def disagrees(summaries: Sequence[Summary], tau2: float) -> bool:
    """Whether blocks differ beyond a level of `tau2`: Cochran's Q with
    weights 1 / (variance + tau2), against chi^2 with k - 1 degrees of
    freedom, at OUTLIER_P."""
    if len(summaries) < 2:
        return False
    return chi_square.above(generalised_q(summaries, tau2), len(summaries) - 1) < OUTLIER_P


def generalised_q(summaries: Sequence[Summary], tau2: float) -> float:
    """Cochran's Q with weights 1 / (variance + tau2) about the estimate
    they give: chi^2 with k - 1 degrees of freedom when tau2 is the level."""
    found = combine(summaries, tau2)
    return sum((s.estimate - found.estimate) ** 2 / (s.variance + tau2) for s in summaries)


def heterogeneity(summaries: Sequence[Summary], confidence: float = 0.95
                  ) -> Tuple[float, float, float]:
    """(tau^2, its upper bound at `confidence`, the p-value of tau^2 = 0) of
    blocks: DerSimonian and Laird's estimate, and the bound by the Q-profile
    of Viechtbauer ("Confidence intervals for the amount of heterogeneity
    in meta-analysis", Statistics in Medicine 26, 2007), the tau^2 at which
    the generalised Q falls to its lower quantile; Q is monotone in tau^2,
    so bisection finds it."""
    freedom = len(summaries) - 1
    if freedom < 1:
        raise ValueError("heterogeneity needs two blocks or more")
    target = chi_square.quantile(1 - confidence, freedom)
    at_zero = generalised_q(summaries, 0.0)
    p = chi_square.above(at_zero, freedom)
    if at_zero <= target:
        return own_tau2(summaries), 0.0, p
    low, high = 0.0, max(s.variance for s in summaries)
    while generalised_q(summaries, high) > target:
        high *= 2
    for _ in range(100):
        middle = (low + high) / 2
        if generalised_q(summaries, middle) > target:
            low = middle
        else:
            high = middle
    return own_tau2(summaries), high, p


def hartung_knapp(summaries: Sequence[Summary], tau2: float) -> Summary:
    """The random-effects estimate with Hartung and Knapp's variance: the
    weighted spread of the blocks about it over k - 1, times the variance
    known weights give, never less than that variance; k - 1 degrees of
    freedom."""
    found = combine(summaries, tau2)
    weights = [1 / (s.variance + tau2) for s in summaries]
    spread = sum(w * (s.estimate - found.estimate) ** 2
                 for w, s in zip(weights, summaries)) / (len(summaries) - 1)
    return Summary(found.estimate, found.variance * max(1.0, spread), len(summaries) - 1)


def with_carried(summary: Summary, carried: Optional[Carried]) -> Summary:
    """`summary` with a level it could not measure added to its variance,
    the degrees of freedom of the sum by Welch and Satterthwaite."""
    if carried is None or carried.tau2 <= 0:
        return summary
    variance, df = student_t.summed([(summary.variance, summary.df), (carried.tau2, carried.df)])
    return Summary(summary.estimate, variance, df)


def level_summaries(values: Blocked, levels: Levels) -> List[Summary]:
    """The summaries of the blocks of `values`, each inner level combined
    with its own tau^2; blocks with no summary left out."""
    if depth(values) <= 1:
        found = [block_summary(block) for block in _joined(values)]
        return [summary for summary in found if summary is not None]
    inner = [summarise(block, levels) for block in values]
    return [summary for summary in inner if summary is not None]


def summarise(values: Blocked, levels: Levels) -> Optional[Summary]:
    """The Summary of blocks, with the block as a random effect at every
    level; None with no block that gives one."""
    level = depth(values) - 1
    summaries = level_summaries(values, levels)
    if not summaries:
        return None
    tau2 = levels[level] if level < len(levels) else 0.0
    # Runs (and machines) move one pair more than another: between the two
    # runs of 12-26 the GCC -O3 node program's pairs all moved by some 2%
    # together, the others not. So a pair whose runs disagree more than the
    # study's level gets its own, which its k runs measure with k - 1
    # degrees of freedom. Its stages too, where they clearly disagree: on
    # 2027-01-03 the four Clang pairs with conditional moves had stages 3%
    # apart and the others none to read.
    if level >= 1 or disagrees(summaries, tau2):
        own = own_tau2(summaries)
        if own > tau2:
            return hartung_knapp(summaries, own)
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


def overall(values: Sample, levels: Levels = (), carried: Optional[Carried] = None
            ) -> Optional[Summary]:
    """The Summary an interval is drawn from: `values` with every level,
    and the carried level added; None with no block that gives one."""
    if not isinstance(values, Blocked):
        values = Blocked([values])
    found = summarise(values, levels)
    return None if found is None else with_carried(found, carried)


def estimate_and_interval(values: Sample, confidence: float, levels: Levels = (),
                          carried: Optional[Carried] = None
                          ) -> Tuple[float, float, float, float]:
    """(estimate, low, high, coverage), as signed_rank.estimate_and_interval:
    the random-effects estimate and its t interval at `confidence`."""
    exact = _exact(values, levels) if carried is None else None
    if exact is not None:
        return signed_rank.estimate_and_interval(exact, confidence)
    found = overall(values, levels, carried)
    if found is None:
        return math.nan, -math.inf, math.inf, 0.0
    spread = student_t.quantile(confidence, found.df) * math.sqrt(found.variance)
    return found.estimate, found.estimate - spread, found.estimate + spread, confidence


def degrees_of_freedom(values: Sample, levels: Levels = (),
                       carried: Optional[Carried] = None) -> Optional[float]:
    """The degrees of freedom of the t interval estimate_and_interval draws;
    None where it draws the exact signed-rank interval, or a normal one."""
    exact = _exact(values, levels) if carried is None else None
    found = overall(values, levels, carried) if exact is None else None
    return found.df if found is not None and math.isfinite(found.df) else None


def p_value(values: Sample, levels: Levels = (), carried: Optional[Carried] = None) -> float:
    """Two-sided p-value that the pair's ratio is 1 (log 0): the dual of
    the interval, so that the interval at 1 - alpha excludes 0 exactly
    when this is at most alpha."""
    exact = _exact(values, levels) if carried is None else None
    if exact is not None:
        return signed_rank.p_value(exact)
    found = overall(values, levels, carried)
    if found is None:
        return 1.0
    return min(1.0, student_t.two_sided_tail(found.estimate / math.sqrt(found.variance),
                                             found.df))


def pooled_excess(samples: Sequence[Blocked], level: int, levels: Levels = ()) -> float:
    """tau^2 at `level` (0 between stages, 1 between runs) pooled over the
    pairs `samples`, each a pair's blocks: the sum of their DerSimonian-
    Laird numerators over the sum of their denominators, floored at 0. The
    inner levels are combined with `levels` first. Pairs with fewer than
    two blocks at the level give nothing, nor pairs whose blocks disagree
    beyond the level pooled over all (disagrees): they take their own."""
    found = [summaries for sample in samples for at_level in _at_level(sample, level)
             for summaries in [level_summaries(at_level, levels)] if len(summaries) >= 2]
    return _pooled(_screened(found))


def _screened(found: Sequence[Sequence[Summary]]) -> List[Tuple[float, float]]:
    """The excess of each pair's blocks (`found`, two or more each) that do
    not disagree beyond the level pooled over all of them."""
    # Pairs whose blocks clearly disagree beyond the level of all take
    # their own (summarise) and leave the pool: four such pairs of forty
    # made the stage level of 2027-01-03 1.91% for every pair.
    first = _pooled([excess(summaries) for summaries in found])
    return [excess(summaries) for summaries in found if not disagrees(summaries, first)]


def _pooled(parts: Sequence[Tuple[float, float]]) -> float:
    """tau^2 from pairs' (numerator, denominator) of excess: the sums'
    ratio, floored at 0; 0 without a denominator."""
    bottom = sum(b for _, b in parts)
    return max(0.0, sum(t for t, _ in parts) / bottom) if bottom > 0 else 0.0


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


# Resamples of the pairs behind a carried level's degrees of freedom.
CARRIED_RESAMPLES = 400


def carried_levels(samples: Sequence[Blocked], levels: Levels, seed: int = 1
                   ) -> Tuple[Carried, List[Carried]]:
    """The run level measured by pairs of several runs each, to carry into
    an interval of one run: (pooled over the pairs, each pair's own).

    The pooled level is pooled_excess's, over the pairs whose runs do not
    disagree beyond it; its degrees of freedom are those of a scaled chi^2
    with its variance, 2 tau^4 / var, the variance estimated by resampling
    those pairs (each pair's numerator and denominator kept together). A
    pair whose own runs disagree more carries its own tau^2 from its k
    runs: their spread, with k - 1 degrees of freedom, less their own mean
    variance v. So its degrees of freedom are Satterthwaite's for a
    difference, (k - 1) tau^4 / (tau^2 + v)^2, fewer than k - 1 the less of
    the spread the level is. Carried with k - 1, a pair shifted by about its
    runs' own error covered 91.9% at 95%, with these 94.4%. They are never
    fewer than one: a level above the pooled one by chance is a sliver of
    its runs' spread, whose few hundredths of a degree of freedom put t's
    quantile at 1e300. Carried only where its runs disagreed at p < 0.05,
    such a pair covered 88.8%: the test misses most shifted pairs."""
    found = [summaries for sample in samples
             for summaries in [level_summaries(sample, levels) if depth(sample) >= 2 else []]]
    parts = _screened([summaries for summaries in found if len(summaries) >= 2])
    tau2 = _pooled(parts)
    if tau2 <= 0:
        base = Carried(0.0, math.inf)
    else:
        rng = random.Random(seed)
        resampled = [_pooled([rng.choice(parts) for _ in parts])
                     for _ in range(CARRIED_RESAMPLES)]
        variance = statistics.pvariance(resampled)
        base = Carried(tau2, 2 * tau2 ** 2 / variance if variance > 0 else math.inf)
    return base, [_own_carried(summaries, base) for summaries in found]


def boot_carried_levels(samples: Sequence[Blocked], levels: Levels, seed: int = 1
                        ) -> Tuple[Carried, List[Carried]]:
    """What a run on a new boot moves by, measured by pairs of runs nested
    in boots (samples of depth 3, `levels` those of stages and runs):
    (pooled, each pair's own) as carried_levels gives. It is the boots'
    level (carried_levels of each pair's boots, the pair's own where above
    the pooled one) plus the runs' level within a boot (carried_levels of
    every boot's runs, each boot of a pair a sample of its own), with the
    degrees of freedom of their sum (student_t.summed). The runs' spread alone,
    whichever boot each ran on, holds only part of the boots' level where
    several runs share a boot: simulated at the levels of eight runs on
    three boots (heapbench.accuracy.coverage.THREE_BOOTS) with rounds as
    steady as on 2027-01-03, a run on a new boot that carried it covered
    94.1% at 95%, and 97.3% carrying this."""
    boots, own = carried_levels(samples, levels[:2], seed)
    runs, _ = carried_levels([boot for sample in samples for boot in sample
                              if isinstance(boot, Blocked)], levels[:1], seed)

    def with_runs(level: Carried) -> Carried:
        return Carried(*student_t.summed([(level.tau2, level.df), (runs.tau2, runs.df)]))
    return with_runs(boots), [with_runs(level) for level in own]


def _own_carried(summaries: Sequence[Summary], base: Carried) -> Carried:
    """A pair's own run level, where it is above the pooled `base`, with
    Satterthwaite's degrees of freedom; else `base`."""
    tau2 = own_tau2(summaries)
    if tau2 <= base.tau2:
        return base
    within = statistics.fmean(s.variance for s in summaries)
    return Carried(tau2, max(1.0, (len(summaries) - 1) * (tau2 / (tau2 + within)) ** 2))
