"""Every statistic of a comparison, as pure functions of the runs.

The figure of merit is the paired ratio B/A of each round: both programs run
back to back, so whatever slows the machine for a while slows both. Its
centre (the Hodges-Lehmann estimate of the rounds' log ratios, see
signed_rank) comes with a distribution-free interval whose confidence the
design sets (sequential), so that the verdicts of all phases together hold
at 95% however the comparison stopped; a verdict says only what its
interval supports. Rounds that the machine disturbed (disturbance) are left
out of the ratios, whole.
"""

import array
import dataclasses
import math
import statistics
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

from heapbench.records.model import LABELS, PHASES, Run
from heapbench.records.vocabulary import Phase, Verdict
from heapbench.statistics import blocks, disturbance, preemption, sequential, signed_rank
from heapbench.statistics.disturbance import Disturbance
from heapbench.statistics.sequential import Spending

# A complete round: the A run and the B run of one round number.
Pair = Tuple[Run, Run]

OUTLIER_Z = 3.5  # modified z-score beyond which a run is flagged (Iglewicz and Hoaglin)
CONFIDENCE = 0.95
# Drift: the halves of a series differ beyond chance (a rank-sum test, all
# series of the report together at DRIFT_ALPHA) and by at least
# DRIFT_MIN_SHIFT, so that tiny real shifts stay quiet.
DRIFT_ALPHA = 0.05
DRIFT_MIN_SHIFT = 0.01
# With fewer rounds no half can differ beyond chance at DRIFT_ALPHA over the
# report's nine series: 6 against 6 is the smallest split that can.
DRIFT_MIN_ROUNDS = 12
# The series of the ratio, beside the programs' own ("A", "B").
RATIO_SERIES = "B/A"
# The power an "about m more rounds" hint aims at.
HINT_POWER_Z = 0.8416  # the 80th percentile of the standard normal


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
    """The paired ratio B/A of one phase: its centre and interval.

    `median` is the Hodges-Lehmann estimate (the median of the pairwise
    means of the rounds' log ratios, as a ratio): for the symmetric noise of
    paired rounds, the median ratio. `confidence` is what the interval was
    asked for (the family's 95% split over the phases and the looks);
    `coverage` what it has, at least that."""

    n: int
    zero_times_excluded: int
    median: float
    low: float
    high: float
    coverage: float
    verdict: Verdict
    more_rounds: Optional[int]
    confidence: float = CONFIDENCE
    # The rounds of the look that decided it, when a sequential comparison
    # went on after it for the other phases; None for its last look.
    decided_after: Optional[int] = None
    # The degrees of freedom of a t interval's variance; None for an exact
    # or a normal interval.
    df: Optional[float] = None

    def __post_init__(self) -> None:
        # A verdict is one of the words, whoever makes the ratio: "fastre"
        # fails here rather than reading as inconclusive later.
        object.__setattr__(self, "verdict", Verdict(self.verdict))


@dataclasses.dataclass(frozen=True)
class PhaseAnalysis:
    A: Summary
    B: Summary
    ratio: Ratio

    def summary(self, label: str) -> Summary:
        return self.A if label == "A" else self.B


@dataclasses.dataclass(frozen=True)
class Drift:
    """A shift between the first and the second half of the rounds."""

    who: str  # "A" or "B" (its seconds), or "B/A" (the ratio)
    phase: str  # a Phase, or the name of a phase a program of its own prints
    first: float  # the first half's median (seconds, or the ratio)
    second: float
    rounds: int

    @property
    def what(self) -> str:
        return "%s %s" % (self.who, self.phase)

    @property
    def of_ratio(self) -> bool:
        return self.who == RATIO_SERIES


@dataclasses.dataclass(frozen=True)
class Analysis:
    """`rounds` counts the complete rounds, `disturbance` says which of them
    the ratios leave out; `family_confidence` is what all verdicts hold at
    together, `resolution` the largest half-width of the phases' intervals
    (as a fraction): differences under it were not resolved."""

    rounds: int
    phases: Dict[str, PhaseAnalysis]  # by Phase, or by the names the programs print
    drift: List[Drift]
    disturbance: Optional[Disturbance] = None
    family_confidence: float = CONFIDENCE
    sequential: bool = False
    identical: Optional[str] = None
    resolution: Optional[float] = None


# --------------------------------------------------------------------------
# Location and spread


def median(values: Sequence[float]) -> float:
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return math.nan
    middle = n // 2
    return ordered[middle] if n % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def mad(values: Sequence[float]) -> float:
    """Median absolute deviation from the median, unscaled."""
    center = median(values)
    return median([abs(v - center) for v in values])


def outliers(values: Sequence[float]) -> List[int]:
    """Indices of values whose modified z-score exceeds OUTLIER_Z."""
    center, spread = median(values), mad(values)
    if not spread:
        return []
    return [i for i, v in enumerate(values) if abs(0.6745 * (v - center) / spread) > OUTLIER_Z]


# --------------------------------------------------------------------------
# Verdicts


def verdict(low: float, high: float, margin: float) -> Verdict:
    """What an interval [low, high] for the ratio B/A supports.

    "equivalent" when it lies wholly within 1 ± margin; otherwise "faster"
    (B takes less time) or "slower" when it excludes 1; else "inconclusive".
    """
    if 1 - margin <= low and high <= 1 + margin:
        return Verdict.EQUIVALENT
    if high < 1:
        return Verdict.FASTER
    if low > 1:
        return Verdict.SLOWER
    return Verdict.INCONCLUSIVE


def rounds_to_decide(log_ratios: Sequence[float], margin: float,
                     confidence: float = CONFIDENCE) -> Optional[int]:
    """Roughly how many more rounds would make an inconclusive interval decide,
    four times in five, were the estimate the truth.

    The interval's half-width h shrinks about as 1/sqrt(n). A difference d
    (the distance from the estimate to 1, or to the nearer edge of the
    margin for equivalence, whichever is larger) is decided in 80% of runs
    once h (1 + z80 / z) <= d, where z is the interval's own normal quantile.
    """
    n = len(log_ratios)
    center, low, high, _ = signed_rank.estimate_and_interval(log_ratios, confidence)
    if not math.isfinite(low) or not math.isfinite(high):
        needed = 1
        while signed_rank.interval_rank(n + needed, confidence)[0] == 0:
            needed += 1
        return needed
    half_width = (high - low) / 2
    band = math.log1p(margin)
    targets = [t for t in (abs(center), band - abs(center)) if t > 0]
    if not targets or half_width <= 0:
        return None
    z = statistics.NormalDist().inv_cdf(1 - (1 - confidence) / 2)
    needed = math.ceil(n * (half_width * (1 + HINT_POWER_Z / z) / max(targets)) ** 2)
    return max(needed - n, 1)


# --------------------------------------------------------------------------
# Drift


def rank_sum_p(first: Sequence[float], second: Sequence[float]) -> float:
    """Two-sided p-value of the rank-sum (Mann-Whitney) test that the two
    samples come from one distribution; normal approximation with the
    correction for ties and for continuity."""
    m, n = len(first), len(second)
    pooled = sorted([(v, 0) for v in first] + [(v, 1) for v in second])
    ranks, ties, i = [0.0] * len(pooled), 0.0, 0
    while i < len(pooled):
        j = i
        while j + 1 < len(pooled) and pooled[j + 1][0] == pooled[i][0]:
            j += 1
        for k in range(i, j + 1):
            ranks[k] = (i + j) / 2 + 1
        size = j - i + 1
        ties += size ** 3 - size
        i = j + 1
    rank_sum = sum(r for r, (_, group) in zip(ranks, pooled) if group == 0)
    u = rank_sum - m * (m + 1) / 2
    total = m + n
    variance = m * n / 12 * ((total + 1) - ties / (total * (total - 1)))
    if variance <= 0:
        return 1.0
    z = (abs(u - m * n / 2) - 0.5) / math.sqrt(variance)
    return min(1.0, 2 * (1 - statistics.NormalDist().cdf(max(z, 0.0))))


def halves_shift(values: Sequence[float], series: int = 1) -> Tuple[float, float, bool]:
    """(first median, second median, shifted) for a series in run order.

    Shifted when the halves differ beyond chance, at DRIFT_ALPHA shared by
    `series` series tested together (Bonferroni), and their medians by more
    than DRIFT_MIN_SHIFT of the first.
    """
    n = len(values)
    first, second = values[: n // 2], values[n - n // 2:]
    m1, m2 = median(first), median(second)
    if n < DRIFT_MIN_ROUNDS or m1 == 0:
        return m1, m2, False
    shifted = (rank_sum_p(first, second) < DRIFT_ALPHA / series
               and abs(m2 - m1) > DRIFT_MIN_SHIFT * abs(m1))
    return m1, m2, shifted


# --------------------------------------------------------------------------
# The whole analysis


def paired_rounds(runs: Iterable[Run]) -> List[Pair]:
    """Rounds, in order, in which both programs ran successfully: [(A run, B run)]."""
    by_round: Dict[int, Dict[str, Run]] = {}
    for run in runs:
        if run.ok and not run.warmup:
            by_round.setdefault(run.round, {})[run.label] = run
    return [(r["A"], r["B"]) for _, r in sorted(by_round.items()) if len(r) == 2]


def summarize(pairs: Sequence[Pair], index: int, phase: str) -> Summary:
    values = [pair[index].seconds(phase) for pair in pairs]
    return Summary(n=len(values), median=median(values),
                   min=min(values) if values else math.nan,
                   max=max(values) if values else math.nan, mad=mad(values),
                   outlier_rounds=tuple(pairs[i][index].round for i in outliers(values)))


def ratio_of(pairs: Sequence[Pair], phase: str, margin: float,
             confidence: float = CONFIDENCE) -> Ratio:
    logs = log_ratios(pairs, phase)
    if not logs:
        return Ratio(n=0, zero_times_excluded=len(pairs), median=math.nan, low=math.nan,
                     high=math.nan, coverage=0.0, verdict=Verdict.INCONCLUSIVE, more_rounds=None,
                     confidence=confidence)
    center, low, high, coverage = signed_rank.estimate_and_interval(logs, confidence)
    word = verdict(math.exp(low), math.exp(high), margin)
    return Ratio(n=len(logs), zero_times_excluded=len(pairs) - len(logs),
                 median=math.exp(center), low=math.exp(low), high=math.exp(high),
                 coverage=coverage, verdict=word,
                 more_rounds=(rounds_to_decide(logs, margin, confidence)
                              if word == Verdict.INCONCLUSIVE else None),
                 confidence=confidence)


def drifts(pairs: Sequence[Pair], phases: Sequence[str] = PHASES) -> List[Drift]:
    found = []
    series_count = len(phases) * (len(LABELS) + 1)
    for phase in phases:
        series = {label: [pair[i].seconds(phase) for pair in pairs]
                  for i, label in enumerate(LABELS)}
        series[RATIO_SERIES] = [b / a for a, b in zip(series["A"], series["B"]) if a > 0]
        for who, values in series.items():
            first, second, shifted = halves_shift(values, series_count)
            if shifted:
                found.append(Drift(who=who, phase=phase, first=first, second=second,
                                   rounds=len(values)))
    return found


def log_ratios(pairs: Sequence[Pair], phase: str,
               preempted: Optional[preemption.Slope] = None) -> List[float]:
    """The rounds' log ratios log(B/A) of `phase`, rounds with a zero time
    left out (they have none); with `preempted`, each read at equal
    preemption of its two runs (heapbench.statistics.preemption)."""
    found = []
    for pair in pairs:
        a, b = pair[0].seconds(phase), pair[1].seconds(phase)
        if a > 0 and b > 0:
            value = math.log(b / a)
            if preempted is not None:
                value = preemption.at_equal_preemption(pair, phase, value, preempted)
            found.append(value)
    return found


def looks(runs: Iterable[Run], sequential_design: bool,
          spending: Spending = None) -> List[Tuple[float, Dict[Phase, List[float]]]]:
    """[(share of the error, {phase: log ratios})] of every look that a
    comparison's rounds have had (sequential.looks_taken), each without the
    rounds that the disturbance rule flags among the rounds of that look."""
    pairs = paired_rounds(runs)
    found = []
    for rounds, share in sequential.looks_taken(len(pairs), sequential_design, spending):
        prefix = pairs[:rounds]
        left_out = set(disturbance.judge(prefix).disturbed_rounds)
        clean = [pair for pair in prefix if pair[0].round not in left_out]
        found.append((share, {phase: log_ratios(clean, phase) for phase in PHASES}))
    return found


def stage_of(pair: Pair, position: int, by_looks: bool = True) -> int:
    """The stage of a round, the `position`-th complete one (from 1): its
    runs' own record, or without one, with `by_looks` the planned look it
    led to, else 0 (a comparison measured in one go)."""
    if pair[0].stage is not None:
        return pair[0].stage
    return sequential.stage_of(position) if by_looks else 0


def staged_looks(runs: Iterable[Run], sequential_design: bool, spending: Spending = None,
                 by_looks: bool = True,
                 slopes: Optional[Dict[Phase, preemption.Slope]] = None
                 ) -> List[Tuple[float, Dict[Phase, blocks.Blocked]]]:
    """looks, with each look's log ratios in blocks of the stages they were
    measured in: a study's pair runs in stages, each at its own time and
    maybe on another CPU, and its stages differ beyond their rounds
    (heapbench.statistics.blocks). A round's stage is its runs' own record;
    in files that recorded none, a study that shared its time (`by_looks`)
    ran each pair from one planned look to the next in one stage
    (sequential.stage_of), and any other comparison, or a fixed design, in
    one. With `slopes`, each phase's rounds are read at equal preemption."""
    pairs = paired_rounds(runs)
    found = []
    for rounds, share in sequential.looks_taken(len(pairs), sequential_design, spending):
        prefix = pairs[:rounds]
        left_out = set(disturbance.judge(prefix).disturbed_rounds)
        stages: Dict[int, List[Pair]] = {}
        for position, pair in enumerate(prefix, start=1):
            if pair[0].round not in left_out:
                stages.setdefault(stage_of(pair, position, sequential_design and by_looks),
                                  []).append(pair)
        # Each stage's log ratios as machine numbers: a study keeps every
        # look of every pair, some 300,000 of them, which as floats would
        # take four times the memory.
        found.append((share, {phase: blocks.Blocked(
            array.array("d", log_ratios(stages[stage], phase, (slopes or {}).get(phase)))
            for stage in sorted(stages)) for phase in PHASES}))
    return found


def ratios(runs: Iterable[Run], margin: float, sequential_design: bool = False,
           identical: Optional[str] = None, spending: Spending = None,
           phases: Sequence[str] = PHASES) -> Dict[str, Ratio]:
    """{phase: Ratio}: the verdicts alone, as analyze gives them."""
    pairs = paired_rounds(runs)
    return _ratios(pairs, margin, sequential_design, identical, spending=spending,
                   phases=phases)


def _look(pairs: Sequence[Pair], margin: float, confidence: float, identical: Optional[str],
          disturbed: Optional[Disturbance] = None,
          phases: Sequence[str] = PHASES) -> Dict[str, Ratio]:
    """{phase: Ratio} of one look at `pairs`, the rounds that `disturbed`
    (judged from `pairs` when not given) flags left out."""
    if disturbed is None:
        disturbed = disturbance.judge(pairs)
    left_out = set(disturbed.disturbed_rounds)
    clean = [pair for pair in pairs if pair[0].round not in left_out]
    found = {}
    for phase in phases:
        ratio = ratio_of(clean, phase, margin, confidence)
        if identical and ratio.verdict.is_difference:
            ratio = dataclasses.replace(ratio, verdict=Verdict.INCONCLUSIVE, more_rounds=None)
        found[phase] = ratio
    return found


def _ratios(pairs: Sequence[Pair], margin: float, sequential_design: bool,
            identical: Optional[str], disturbed: Optional[Disturbance] = None,
            spending: Spending = None, phases: Sequence[str] = PHASES) -> Dict[str, Ratio]:
    """The verdicts of the design. A sequential comparison is looked at again
    as it ran: after each planned look its rounds reached, then after all
    its rounds; a phase keeps the verdict (and the interval) of the first
    look that decided it, since that look spent its share of the error on
    it, and a phase that no look decided shows the last look's interval."""
    n = len(pairs)
    final = _look(pairs, margin,
                  sequential.interval_confidence(n, sequential_design, len(phases), spending),
                  identical, disturbed, phases)
    if not sequential_design:
        return final
    found = {}
    for look in [look for look in sequential.planned_looks() if look < n]:
        at_look = _look(pairs[:look], margin,
                        sequential.interval_confidence(look, True, len(phases), spending),
                        identical, phases=phases)
        for phase, ratio in at_look.items():
            if phase not in found and ratio.verdict != Verdict.INCONCLUSIVE:
                found[phase] = dataclasses.replace(ratio, decided_after=look)
    return {phase: found.get(phase, final[phase]) for phase in phases}


def analyze(runs: Iterable[Run], margin: float, sequential_design: bool = False,
            identical: Optional[str] = None, spending: Spending = None,
            phases: Sequence[str] = PHASES) -> Analysis:
    """Every statistic of the report, computed from the raw runs; `margin` is
    the equivalence margin as a fraction (0.02 for ±2%). The intervals'
    confidence is the design's at a look after all the complete rounds; the
    rounds that the disturbance rule flags are left out of the ratios. For
    programs of identical code (`identical` says why), a verdict of a
    difference can only be the instrument's error: it reads inconclusive.
    `phases` are those the programs print (model.phases_of), the heap's by
    default; the error is shared out over them all."""
    pairs = paired_rounds(runs)
    disturbed = disturbance.judge(pairs)
    found = _ratios(pairs, margin, sequential_design, identical, disturbed, spending, phases)
    analysed = {phase: PhaseAnalysis(A=summarize(pairs, 0, phase), B=summarize(pairs, 1, phase),
                                     ratio=found[phase])
                for phase in phases}
    widths = [(r.high - r.low) / 2 for r in (p.ratio for p in analysed.values())
              if r.n and math.isfinite(r.low) and math.isfinite(r.high)]
    return Analysis(rounds=len(pairs), phases=analysed, drift=drifts(pairs, phases),
                    disturbance=disturbed,
                    family_confidence=1 - sequential.family_alpha(len(pairs), sequential_design,
                                                                  spending),
                    sequential=sequential_design, identical=identical,
                    resolution=max(widths) if len(widths) == len(analysed) else None)
