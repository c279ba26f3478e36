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

tau^2 at each level is pooled over the pairs of the study (`pooled_level`):
DerSimonian and Laird's moment estimate, its numerator and denominator
summed over the pairs, the levels' variance taken as the machine's, as
Kalibera and Jones do ("Rigorous benchmarking in reasonable time", ISMM
2013), with its own uncertainty measured by resampling the pairs. A pair has
a handful of stages, a few runs, three boots: too few to measure its tau^2
alone, and too many to ignore where its blocks clearly disagree (runs of one
program moved together by 2% between two runs of 12-26; the Clang pairs with
conditional moves have stages 3% apart). So each pair's tau is read with its
uncertainty, drawn toward the pool by as much as its own blocks leave open
(`posterior`, `partial_pool`): no pair switches between the pool and its own
level at a threshold. Nested blocks (stages of runs of boots) are combined
level by level, each with its own pool.

The estimate is near normal also at the study's strictest levels (a first
look spends 1/64 of a few per cent): each block's estimate is a
Hodges-Lehmann estimate of 16 to 32 rounds (a last stage cut short by the
time may be fewer, never below SMALLEST_BLOCK), near normal whatever the
rounds' own tails; what is not normal is a variance estimated from them.

A plain sequence of log ratios is one block without levels: the exact
one-sample signed-rank interval and test (heapbench.statistics.signed_rank),
as the runner reads its comparisons. So is a single block at a level whose
tau^2 is 0.

The corrections that make the intervals cover at their level, each measured
by simulation at the levels the committed runs show (heapbench.accuracy.
coverage; bench/results/coverage-2027-01-05.md):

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
  the t alone, 94.2%.
- A pair's tau is integrated out (partial_pool): the blocks combined at
  each tau, weighed by its posterior, make a mixture given as Student's t
  with the mixture's mean, variance and kurtosis. A pair whose own level
  was read where its estimate exceeded the pool's, under Hartung and
  Knapp's t with k - 1 degrees of freedom, and the pool's elsewhere, read a
  third of the steady pairs of three boots from their own boots, at t with
  two degrees of freedom, and covered pairs whose boots move by 1.4% more
  than 1.5 points short of 99.06%; partially pooled, they are covered 97.6%
  (tests/tools/test_coverage.py; bench/results/coverage-2027-01-05.md).
- The pool is screened against the median pair's own level: pairs whose
  blocks clearly disagree beyond it (Cochran's Q at p < OUTLIER_P) leave
  the pool, so that a few unlike pairs cannot set every pair's width.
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

from heapbench.records import kept
from heapbench.statistics import chi_square, signed_rank, student_t

# The confidence of the signed-rank interval a block's variance is read from.
BLOCK_CONFIDENCE = 0.95
# A block with fewer rounds has no finite interval at BLOCK_CONFIDENCE: it
# is joined to the block before it.
SMALLEST_BLOCK = 6
# A block whose rounds are all alike has no spread to read; this keeps its
# weight finite.
LEAST_VARIANCE = 1e-12
# Blocks whose Cochran's Q at the median pair's level has a p-value below
# this disagree beyond it: their pair is left out of the pool (its own
# blocks still read it, through partial_pool).
OUTLIER_P = 0.001
# A pair's tau at a level is read on this many points and 0, from GRID_LOW
# to GRID_HIGH times the largest of the prior's scale, its own estimate and
# its blocks' standard error, even in log tau: fine enough for the sixteen stages of a pair that knows its
# own level well (the posterior's sd of log tau is then about 0.2), wide
# enough for one whose blocks are thirty times the pool apart.
GRID = 64
GRID_LOW = 1e-3
GRID_HIGH = 30.0
# A pool of 0 would let no pair have a level of its own: the prior's scale
# is at least this share of the pair's blocks' own standard error, a level
# its blocks cannot tell from none. At a tenth, agreeing stages at a pool of
# 0 were read 6-28% wider than their rounds.
SCALE_FLOOR = 1e-3
# The pool's uncertainty is integrated over at this many quantiles of its
# resamples.
SCALE_NODES = 8
# Resamples of the pairs behind a pooled level's degrees of freedom.
POOL_RESAMPLES = 400


class Blocked(tuple):
    """A pair's log ratios in blocks: each a sequence of log ratios, or
    itself Blocked (the stages of one run, the runs of a study)."""


Sample = Union[Sequence[float], Blocked]


class Level(NamedTuple):
    """A level's tau^2 pooled over a study's pairs, with the degrees of
    freedom it was measured with (inf: taken as known), and where it was
    resampled, SCALE_NODES quantiles of what it could have been."""

    tau2: float
    df: float = math.inf
    spread: Tuple[float, ...] = ()


# Each level from the innermost out (between stages, between runs, between
# boots): a Level, or a bare tau^2 taken as known.
Levels = Sequence[Union[Level, float]]


def level_at(levels: Levels, index: int) -> Level:
    """The Level at `index` of `levels`; none (0) beyond them."""
    if index >= len(levels):
        return Level(0.0)
    found = levels[index]
    return found if isinstance(found, Level) else Level(float(found))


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
    of DerSimonian and Laird's moment estimate of tau^2 over k blocks, in
    exact sums, whatever the blocks' order."""
    weights = [1 / s.variance for s in summaries]
    total = math.fsum(weights)
    fixed = math.fsum(w * s.estimate for w, s in zip(weights, summaries)) / total
    q = math.fsum(w * (s.estimate - fixed) ** 2 for w, s in zip(weights, summaries))
    return q - (len(summaries) - 1), total - math.fsum(w * w for w in weights) / total


def own_tau2(summaries: Sequence[Summary]) -> float:
    """DerSimonian and Laird's moment estimate of tau^2 from these blocks
    alone, floored at 0."""
    if len(summaries) < 2:
        return 0.0
    numerator, denominator = excess(summaries)
    return max(0.0, numerator / denominator) if denominator > 0 else 0.0


def combine(summaries: Sequence[Summary], tau2: float, tau2_df: float = math.inf) -> Summary:
    """The random-effects estimate of blocks whose effects have variance
    `tau2` (read with `tau2_df` degrees of freedom; inf: known), each block
    weighed by 1 / (its variance + tau2), with its variance and their
    Welch-Satterthwaite degrees of freedom."""
    weights = [1 / (s.variance + tau2) for s in summaries]
    total = sum(weights)
    estimate = sum(w * s.estimate for w, s in zip(weights, summaries)) / total
    # The weighted mean's variance is sum (w_i / W)^2 (v_i + tau2) = 1 / W;
    # of each term, v_i is estimated with the block's df, tau2 with its own.
    spread = sum((w / total) ** 4 * s.variance ** 2 / s.df
                 for w, s in zip(weights, summaries) if math.isfinite(s.df))
    if math.isfinite(tau2_df) and tau2 > 0:
        spread += sum((w / total) ** 2 for w in weights) ** 2 * tau2 ** 2 / tau2_df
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
    level, each pair's level partially pooled (partial_pool); None with no
    block that gives one."""
    # A study reads the same blocks for its pools, each look's p-value and
    # interval: each is read once.
    inner = tuple(level_at(levels, i) for i in range(depth(values)))
    found = _SUMMARISED.get(values, inner)
    if found is None:
        summaries = level_summaries(values, levels)
        found = _SUMMARISED.keep(values, (partial_pool(summaries, inner[-1])
                                          if summaries else None,), inner)
    return found[0]


SUMMARISED_KEPT = 1 << 14
_SUMMARISED: "kept.ByIdentity[Tuple[Optional[Summary]]]" = kept.ByIdentity(SUMMARISED_KEPT)


class Posterior(NamedTuple):
    """A pair's tau at one level, read on a grid: each point's tau^2, its
    posterior weight, and the blocks combined at it."""

    tau2: Tuple[float, ...]
    weights: Tuple[float, ...]
    combined: Tuple[Summary, ...]


def _scales(level: Level) -> List[float]:
    """The scales (tau) the pool `level` may stand for: the quantiles of its
    resampled pools, or the pool alone where it was not resampled (a bare
    tau^2, taken as known). A pool near 0 is as likely a little below its
    estimate as above, as its resamples say; its few degrees of freedom, read
    as a chi^2's, would put its scale at ten times the estimate."""
    return [math.sqrt(tau2) for tau2 in level.spread or (level.tau2,)]


def posterior(summaries: Sequence[Summary], level: Level) -> Posterior:
    """The posterior of one pair's tau at a level, from its blocks and a
    half-Cauchy prior whose scale is the pool's level.

    The model is the random-effects one (DerSimonian and Laird) with each
    pair's tau its own: the blocks' estimates are its ratio plus a block
    effect of variance tau^2 plus their own errors. Its likelihood is the
    restricted one, the ratio integrated out under a flat prior (Harville,
    "Maximum likelihood approaches to variance component estimation",
    JASA 72, 1977). The prior is half-Cauchy (Gelman, "Prior distributions
    for variance parameters in hierarchical models", Bayesian Analysis 1,
    2006) with the pool as its scale, the scale itself integrated over what
    the pool's resampling leaves open (_scales). Its tail lets a pair
    whose blocks clearly disagree read its own level however far the pool
    lies below it; where its blocks say little, as three boots do, the pool
    holds it. So no pair switches between the pool and its own level at a
    threshold: each is drawn toward the pool by as much as its own blocks
    leave open. (A prior with a lighter tail, or one that holds most pairs
    at the pool and lets a fitted share of them go, keeps pairs at the pool
    narrower, but three boots cannot tell a pair whose boots move by 1.4%
    from one at the pool, and under those priors such pairs were covered
    far less: tools/coverage.py measures what this prior gives.)"""
    within = statistics.median(s.variance for s in summaries)
    floor = SCALE_FLOOR * math.sqrt(within)
    scales = [max(floor, scale) for scale in _scales(level)]
    reference = max(max(scales), math.sqrt(own_tau2(summaries)), math.sqrt(within))
    step = math.log(GRID_HIGH / GRID_LOW) / (GRID - 1)
    estimates = [s.estimate for s in summaries]
    variances = [s.variance for s in summaries]
    # Each block's share of its variance's own uncertainty, v^2 / df.
    uncertain = [v * v / s.df if math.isfinite(s.df) else 0.0
                 for v, s in zip(variances, summaries)]
    lowest = reference * GRID_LOW
    points, logs, combined = [], [], []
    for i in range(GRID + 1):
        # The first point is tau = 0, with the prior's mass below the grid:
        # so little beside the blocks' own variance that no block tells it
        # from 0. The others are uniform steps in log tau, each with the
        # prior's density times tau.
        tau = 0.0 if i == 0 else lowest * math.exp((i - 1) * step)
        if i == 0:
            prior = statistics.fmean(2 / math.pi * math.atan(lowest / c) for c in scales)
        else:
            prior = step * statistics.fmean(2 / math.pi * tau / c / (1 + (tau / c) ** 2)
                                            for c in scales)
        tau2 = tau * tau
        # combine(summaries, tau2), written out: it is most of the time a
        # study's report takes. Exact sums, so that the blocks' order (a
        # merge's inputs in another order) changes nothing.
        weights = [1 / (v + tau2) for v in variances]
        total = math.fsum(weights)
        estimate = math.fsum(w * y for w, y in zip(weights, estimates)) / total
        spread = math.fsum(w ** 4 * u for w, u in zip(weights, uncertain)) / total ** 4
        q = math.fsum(w * (y - estimate) ** 2 for w, y in zip(weights, estimates))
        restricted = 0.5 * (math.fsum(math.log(w) for w in weights) - math.log(total) - q)
        points.append(tau2)
        logs.append(restricted + math.log(prior))
        combined.append(Summary(estimate, 1 / total,
                                1 / (total * total * spread) if spread > 0 else math.inf))
    top = max(logs)
    weights = [math.exp(value - top) for value in logs]
    total = sum(weights)
    return Posterior(tuple(points), tuple(w / total for w in weights), tuple(combined))


def partial_pool(summaries: Sequence[Summary], level: Level) -> Summary:
    """The random-effects estimate of one pair's blocks, its tau read with
    its uncertainty (posterior) and integrated out: a mixture of the blocks
    combined at each tau, which is given as Student's t with the mixture's
    mean, variance and kurtosis. (Each point's estimate is itself t, with
    the Welch-Satterthwaite degrees of freedom combine gives it.) A single
    block says nothing of its pair's tau: it takes the pool's."""
    if len(summaries) < 2:
        return combine(summaries, level.tau2, level.df)
    found = posterior(summaries, level)
    mean = sum(w * s.estimate for w, s in zip(found.weights, found.combined))
    second = fourth = 0.0
    for w, s in zip(found.weights, found.combined):
        # A t with df degrees of freedom and scale^2 v: variance v df / (df - 2),
        # fourth moment 3 v^2 df^2 / ((df - 2) (df - 4)); below five, as five.
        df = max(s.df, 5.0)
        second_t = s.variance * (df / (df - 2) if math.isfinite(df) else 1.0)
        fourth_t = 3 * s.variance ** 2 * (df * df / ((df - 2) * (df - 4))
                                          if math.isfinite(df) else 1.0)
        shift = (s.estimate - mean) ** 2
        second += w * (second_t + shift)
        fourth += w * (fourth_t + 6 * second_t * shift + shift * shift)
    return Summary(mean, *_as_t(second, fourth / (second * second) - 3))


def _as_t(variance: float, kurtosis: float) -> Tuple[float, float]:
    """(scale^2, df) of the Student's t with this variance and excess
    kurtosis, 6 / (df - 4); a normal's (inf) where there is no excess."""
    if not kurtosis > 1e-12:
        return variance, math.inf
    df = 4 + 6 / kurtosis
    return variance * (df - 2) / df, df


def _exact(values: Sample, levels: Levels) -> Optional[List[float]]:
    """The rounds, when `values` is read as one sample exactly: a plain
    sequence, or one block of rounds whose level has no tau^2."""
    if not isinstance(values, Blocked):
        return sorted(values)
    if depth(values) == 1:
        blocks = _joined(values)
        if len(blocks) <= 1 and not level_at(levels, 0).tau2 > 0:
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
    pairs `samples`: pooled_level's, without resampling for its degrees of
    freedom."""
    return _pooled(_screened(_pairs_at(samples, level, levels)))


def pooled_level(samples: Sequence[Blocked], level: int, levels: Levels = (),
                 seed: int = 1) -> Level:
    """tau^2 at `level` pooled over the pairs `samples`, each a pair's
    blocks: the sum of their DerSimonian-Laird numerators over the sum of
    their denominators, floored at 0, with its degrees of freedom. The
    inner levels are combined with `levels` first. Pairs with fewer than
    two blocks at the level give nothing, nor pairs whose blocks disagree
    beyond the median pair's own level (_screened).

    The degrees of freedom are those of a scaled chi^2 with the pool's
    variance, 2 tau^4 / var, the variance estimated by resampling the pairs
    (each pair's numerator and denominator kept together): forty pairs of
    four boots measure a level with some twenty-three (the answer's boot
    level), not infinitely many."""
    return _with_df(_screened(_pairs_at(samples, level, levels)), seed)


def _pairs_at(samples: Sequence[Blocked], level: int, levels: Levels
              ) -> List[List[Summary]]:
    """Each pair's summaries of its blocks at `level`, where it has two or
    more there."""
    return [summaries for sample in samples for at_level in _at_level(sample, level)
            for summaries in [level_summaries(at_level, levels)] if len(summaries) >= 2]


def _with_df(parts: Sequence[Tuple[float, float]], seed: int) -> Level:
    """The pool of `parts` (pairs' excess), its df by resampling them."""
    tau2 = _pooled(parts)
    if tau2 <= 0:
        return Level(0.0, math.inf)
    rng = random.Random(seed)
    resampled = sorted(_pooled([rng.choice(parts) for _ in parts])
                       for _ in range(POOL_RESAMPLES))
    variance = statistics.pvariance(resampled)
    spread = tuple(resampled[int((i + 0.5) * POOL_RESAMPLES / SCALE_NODES)]
                   for i in range(SCALE_NODES))
    return Level(tau2, 2 * tau2 ** 2 / variance if variance > 0 else math.inf, spread)


def _screened(found: Sequence[Sequence[Summary]]) -> List[Tuple[float, float]]:
    """The excess of each pair's blocks (`found`, two or more each) that do
    not disagree beyond the median pair's own level."""
    # Pairs whose blocks clearly disagree (conditional moves) read their own
    # level and leave the pool, or four such pairs of forty set every
    # pair's. They are told from the others against the median pair, not
    # against the pool of all: with 18 unlike pairs of 72, the pool came
    # out at 0.76% screened against the pool of all, where the others sat
    # at 0.3%.
    if not found:
        return []
    middle = statistics.median(own_tau2(summaries) for summaries in found)
    return [excess(summaries) for summaries in found if not disagrees(summaries, middle)]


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


def carried_levels(samples: Sequence[Blocked], levels: Levels, seed: int = 1
                   ) -> Tuple[Carried, List[Carried]]:
    """The run level measured by pairs of several runs each, to carry into
    an interval of one run: (pooled over the pairs, each pair's own).

    The pooled level is pooled_level's over the pairs' runs, with its
    degrees of freedom. Each pair's own is its tau^2 partially pooled
    (posterior, _own_carried). A pair whose runs say little of their level carries
    about the pool's; one whose runs clearly disagree, its own. (A pair's
    own DerSimonian-Laird level, carried wherever above the pool, with
    Satterthwaite's degrees of freedom, was a switch: pairs at the pool
    took their own half the time. Carried as an estimated variance, with the
    scaled chi^2's 2 E[tau^2]^2 / Var[tau^2] degrees of freedom, the
    posterior's long tail gave a steady pair one or two, and a run on a new
    boot intervals some three times as wide as they need be.)"""
    found = [summaries for sample in samples
             for summaries in [level_summaries(sample, levels) if depth(sample) >= 2 else []]]
    level = _with_df(_screened([summaries for summaries in found if len(summaries) >= 2]),
                     seed)
    base = Carried(level.tau2, level.df)
    return base, [_own_carried(summaries, level) if len(summaries) >= 2 else base
                  for summaries in found]


def boot_carried_levels(samples: Sequence[Blocked], levels: Levels, seed: int = 1
                        ) -> Tuple[Carried, List[Carried]]:
    """What a run on a new boot moves by, measured by pairs of runs nested
    in boots (samples of depth 3, `levels` those of stages and runs):
    (pooled, each pair's own) as carried_levels gives. It is the boots'
    level (carried_levels of each pair's boots, each pair's partially
    pooled) plus the runs' level within a boot (carried_levels of
    every boot's runs, each boot of a pair a sample of its own), with the
    degrees of freedom of their sum (student_t.summed). The runs' spread alone,
    whichever boot each ran on, holds only part of the boots' level where
    several runs share a boot (tests/tools/test_coverage.py, BootsTest)."""
    boots, own = carried_levels(samples, levels[:2], seed)
    runs, _ = carried_levels([boot for sample in samples for boot in sample
                              if isinstance(boot, Blocked)], levels[:1], seed)

    def with_runs(level: Carried) -> Carried:
        return Carried(*student_t.summed([(level.tau2, level.df), (runs.tau2, runs.df)]))
    return with_runs(boots), [with_runs(level) for level in own]


def _own_carried(summaries: Sequence[Summary], level: Level) -> Carried:
    """A pair's own run level, partially pooled toward `level`: what a next
    run moves it by is tau times a normal, tau drawn from the posterior, a
    scale mixture given as Student's t of the mixture's variance and
    kurtosis (as partial_pool gives its estimate): the mixture's variance is
    E[tau^2], its excess kurtosis 3 Var[tau^2] / E[tau^2]^2, so df = 4 +
    2 E[tau^2]^2 / Var[tau^2]; the t's scale^2 is carried."""
    found = posterior(summaries, level)
    mean = sum(w * t for w, t in zip(found.weights, found.tau2))
    variance = sum(w * (t - mean) ** 2 for w, t in zip(found.weights, found.tau2))
    return Carried(*_as_t(mean, 3 * variance / mean ** 2 if mean > 0 else 0.0))
