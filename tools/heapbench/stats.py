"""Every statistic of a comparison, as pure functions of the runs.

The figure of merit is the paired ratio B/A of each round: both programs run
back to back, so whatever slows the machine for a while slows both. Its
median comes with a distribution-free 95% interval, and a verdict says only
what that interval supports.
"""

import dataclasses
import functools
import math
from typing import Dict, List, Optional, Tuple

from heapbench.model import LABELS, PHASES

OUTLIER_Z = 3.5  # modified z-score beyond which a run is flagged (Iglewicz and Hoaglin)
CONFIDENCE = 0.95
# 1.4826 * MAD estimates the standard deviation of normal noise.
MAD_TO_SIGMA = 1.4826
# A half of the rounds differs from the other by more than this many
# standard errors of the difference: the machine changed during the run.
DRIFT_SIGMAS = 4.0
DRIFT_MIN_SHIFT = 0.01  # and by at least 1%, so that tiny real shifts stay quiet
DRIFT_MIN_ROUNDS = 8


@dataclasses.dataclass(frozen=True)
class Summary:
    """One program's times of one phase over the complete rounds."""

    n: int
    median: float
    min: float
    max: float
    mad: float
    outlier_rounds: Tuple[int, ...]


@dataclasses.dataclass(frozen=True)
class Ratio:
    """The paired ratio B/A of one phase: its median and 95% interval."""

    n: int
    zero_times_excluded: int
    median: float
    low: float
    high: float
    coverage: float
    verdict: str
    more_rounds: Optional[int]


@dataclasses.dataclass(frozen=True)
class PhaseAnalysis:
    A: Summary
    B: Summary
    ratio: Ratio

    def summary(self, label):
        return self.A if label == "A" else self.B


@dataclasses.dataclass(frozen=True)
class Drift:
    """A shift between the first and the second half of the rounds."""

    what: str  # "A Insert", or "B/A Total"
    first: float  # the first half's median (seconds, or the ratio)
    second: float
    rounds: int


@dataclasses.dataclass(frozen=True)
class Analysis:
    rounds: int
    phases: Dict[str, PhaseAnalysis]
    drift: List[Drift]


# --------------------------------------------------------------------------
# Location and spread


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return math.nan
    middle = n // 2
    return ordered[middle] if n % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def mad(values):
    """Median absolute deviation from the median, unscaled."""
    center = median(values)
    return median([abs(v - center) for v in values])


def outliers(values):
    """Indices of values whose modified z-score exceeds OUTLIER_Z."""
    center, spread = median(values), mad(values)
    if not spread:
        return []
    return [i for i, v in enumerate(values) if abs(0.6745 * (v - center) / spread) > OUTLIER_Z]


# --------------------------------------------------------------------------
# The interval for a median


def binomial_cdf(k, n):
    """P(X <= k) for X ~ Binomial(n, 1/2)."""
    return sum(math.comb(n, i) for i in range(0, k + 1)) / 2 ** n


def sign_coverage(k, n):
    """The coverage of the order-statistic interval (x(k), x(n+1-k))."""
    return 1 - 2 * binomial_cdf(k - 1, n)


def sign_test_rank(n, confidence=CONFIDENCE):
    """The 1-based rank k of the exact sign-test interval (x(k), x(n+1-k)).

    k is the largest rank whose interval covers the median with at least
    `confidence`; returns (k, coverage), or (0, 0.0) when even the full range
    covers it with less (fewer than 6 samples at 95%).
    """
    k, coverage, _ = _ranks(n, confidence)
    return k, coverage


@functools.lru_cache(maxsize=None)
def _ranks(n, confidence):
    """(k, coverage of rank k, coverage of rank k + 1) as sign_test_rank has
    them. The binomial tail is summed once, term by term in exact integers,
    so this takes O(n) steps where summing it afresh for every rank took
    O(n^2)."""
    total = 2 ** n
    tail = 0  # P(X <= i) * 2^n, for the i reached
    term = 1  # C(n, i)
    k, coverage, narrower = 0, 0.0, 0.0
    for i in range(n // 2):
        tail += term
        covers = 1 - 2 * tail / total  # what rank i + 1 covers
        if covers < confidence:
            narrower = covers
            break
        k, coverage = i + 1, covers
        term = term * (n - i) // (i + 1)
    else:
        narrower = 0.0
    return k, coverage, narrower


def median_interval(values, confidence=CONFIDENCE):
    """(low, high, coverage) for the median of `values`, distribution-free.

    The exact sign-test intervals cover 96.9% at 6 samples but 99.2% at 8,
    so on their own more samples could decide less often. Interpolating
    between the interval of rank k and the narrower one of rank k + 1, as
    Hettmansperger and Sheather (1986) do, brings the coverage to
    `confidence` itself at every n. Fewer than 6 samples at 95% give
    (-inf, inf, 0.0): no interval can be had.
    """
    ordered = sorted(values)
    n = len(ordered)
    k, exact, narrower = _ranks(n, confidence)
    if k == 0:
        return -math.inf, math.inf, 0.0
    low, high = ordered[k - 1], ordered[n - k]
    if k + 1 > n - k:  # no narrower interval to move towards
        return low, high, exact
    share = (exact - confidence) / (exact - narrower)
    weight = (n - k) * share / (k + (n - 2 * k) * share)
    low += weight * (ordered[k] - low)
    high -= weight * (high - ordered[n - k - 1])
    return low, high, confidence


# --------------------------------------------------------------------------
# Verdicts


def verdict(low, high, margin):
    """What an interval [low, high] for the ratio B/A supports.

    "equivalent" when it lies wholly within 1 ± margin; otherwise "faster"
    (B takes less time) or "slower" when it excludes 1; else "inconclusive".
    """
    if 1 - margin <= low and high <= 1 + margin:
        return "equivalent"
    if high < 1:
        return "faster"
    if low > 1:
        return "slower"
    return "inconclusive"


def rounds_to_decide(log_ratios, margin):
    """Roughly how many more rounds would make an inconclusive interval decide.

    The interval's half-width shrinks about as 1/sqrt(n); it decides once it
    is narrower than the distance from the median to 1 (a difference) or to
    the nearer edge of the margin (equivalence), whichever comes sooner.
    """
    n = len(log_ratios)
    low, high, _ = median_interval(log_ratios)
    if not math.isfinite(low) or not math.isfinite(high):
        return max(6 - n, 1)
    center = median(log_ratios)
    half_width = (high - low) / 2
    band = math.log1p(margin)
    targets = [t for t in (abs(center), band - abs(center)) if t > 0]
    if not targets or half_width <= 0:
        return None
    needed = math.ceil(n * (half_width / max(targets)) ** 2)
    return max(needed - n, 1)


# --------------------------------------------------------------------------
# Drift


def halves_shift(values):
    """(first median, second median, shifted) for a series in run order.

    The halves' medians are compared with the noise of the series itself:
    shifted when they differ by more than DRIFT_SIGMAS standard errors (from
    each half's MAD) and by more than DRIFT_MIN_SHIFT of the first.
    """
    n = len(values)
    first, second = values[: n // 2], values[n - n // 2:]
    m1, m2 = median(first), median(second)
    if n < DRIFT_MIN_ROUNDS or m1 == 0:
        return m1, m2, False
    # The standard error of a median is about 1.25 sigma / sqrt(n).
    error = 1.2533 * MAD_TO_SIGMA * math.hypot(mad(first), mad(second)) / math.sqrt(n // 2)
    shift = abs(m2 - m1)
    return m1, m2, shift > DRIFT_SIGMAS * error and shift > DRIFT_MIN_SHIFT * abs(m1)


# --------------------------------------------------------------------------
# The whole analysis


def paired_rounds(runs):
    """Rounds, in order, in which both programs ran successfully: [(A run, B run)]."""
    by_round = {}
    for run in runs:
        if run.ok and not run.warmup:
            by_round.setdefault(run.round, {})[run.label] = run
    return [(r["A"], r["B"]) for _, r in sorted(by_round.items()) if len(r) == 2]


def summarize(pairs, index, phase):
    values = [pair[index].seconds(phase) for pair in pairs]
    return Summary(n=len(values), median=median(values),
                   min=min(values) if values else math.nan,
                   max=max(values) if values else math.nan, mad=mad(values),
                   outlier_rounds=tuple(pairs[i][index].round for i in outliers(values)))


def ratio_of(pairs, phase, margin):
    times = [(b.seconds(phase), a.seconds(phase)) for a, b in pairs]
    logs = [math.log(b / a) for b, a in times if a > 0 and b > 0]
    if not logs:
        return Ratio(n=0, zero_times_excluded=len(times), median=math.nan, low=math.nan,
                     high=math.nan, coverage=0.0, verdict="inconclusive", more_rounds=None)
    low, high, coverage = median_interval(logs)
    word = verdict(math.exp(low), math.exp(high), margin)
    return Ratio(n=len(logs), zero_times_excluded=len(times) - len(logs),
                 median=math.exp(median(logs)), low=math.exp(low), high=math.exp(high),
                 coverage=coverage, verdict=word,
                 more_rounds=rounds_to_decide(logs, margin) if word == "inconclusive" else None)


def drifts(pairs):
    found = []
    for phase in PHASES:
        series = {label: [pair[i].seconds(phase) for pair in pairs]
                  for i, label in enumerate(LABELS)}
        series["B/A"] = [b / a for a, b in zip(series["A"], series["B"]) if a > 0]
        for what, values in series.items():
            first, second, shifted = halves_shift(values)
            if shifted:
                found.append(Drift(what="%s %s" % (what, phase), first=first, second=second,
                                   rounds=len(values)))
    return found


def analyze(runs, margin):
    """Every statistic of the report, computed from the raw runs; `margin` is
    the equivalence margin as a fraction (0.02 for ±2%)."""
    pairs = paired_rounds(runs)
    phases = {phase: PhaseAnalysis(A=summarize(pairs, 0, phase), B=summarize(pairs, 1, phase),
                                   ratio=ratio_of(pairs, phase, margin))
              for phase in PHASES}
    return Analysis(rounds=len(pairs), phases=phases, drift=drifts(pairs))
