"""A pair's ratio as a function of the memory's speed: how far the moves of
its log ratio from one stage to the next follow the memory-speed probe
taken beside its runs, and what is left of them once they are taken out.

The unit is the stage: its rounds ran one after the other on one CPU, and
share what the machine was doing then. Each stage gives its mean log ratio
y, the mean log of its probes x (of both programs' runs), and the variance
of y that its rounds alone predict (their variance over their count). The
slope is the ordinary least-squares fit of y on x over the stages: an
analysis of covariance with the probe as the covariate and the stage as
the block. It is checked out of sample by leaving each stage out in turn,
fitting the rest and predicting it (Stone 1974, "Cross-validatory choice
and assessment of statistical predictions", JRSS B 36): the spread of
those errors, against the spread the rounds alone predict, says whether
the probe explains the stages' excess or was only fitted to it.
"""

import math
from typing import Hashable, List, NamedTuple, Optional, Sequence, Tuple

from heapbench.statistics import student_t

# The fewest stages a fit is read from: two parameters, and at least two
# stages left over for their error.
MIN_STAGES = 4


class Stage(NamedTuple):
    log_ratio: float  # the mean of its rounds' log ratios
    log_probe: float  # the mean log of its runs' probes (ns per load)
    rounds: int
    within: float  # the variance of log_ratio its rounds predict


class Fit(NamedTuple):
    stages: int
    slope: float  # d log ratio / d log probe
    low: float
    high: float  # the slope's interval at the confidence asked for
    intercept: float  # the log ratio at a log probe of 0
    mean_log_probe: float
    between_sd: float  # the spread of the stages' log ratios
    rounds_sd: float  # what their rounds alone predict of it
    held_out_sd: float  # what is left, each stage predicted from the others
    plain_held_out_sd: float  # the same with no slope: each from the others' mean

    def at(self, log_probe: float) -> float:
        """The fitted log ratio at `log_probe`."""
        return self.intercept + self.slope * log_probe


def _line(points: Sequence[Stage]) -> Optional[Tuple[float, float, float, float]]:
    """(slope, intercept, mean log probe, sum of squares of the log probe)
    of the least-squares line, or None where the probe never moved."""
    xs = [s.log_probe for s in points]
    ys = [s.log_ratio for s in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    sxx = sum((x - mx) ** 2 for x in xs)
    if sxx <= 0.0:
        return None
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    return slope, my - slope * mx, mx, sxx


def fit(stages: Sequence[Stage], confidence: float = 0.95) -> Optional[Fit]:
    """The slope of the stages' log ratio on their log probe, with its t
    interval (n - 2 degrees of freedom) and the held-out spreads; None with
    fewer than MIN_STAGES stages or a probe that never moved."""
    stages = [s for s in stages if s.rounds >= 2]
    if len(stages) < MIN_STAGES:
        return None
    found = _line(stages)
    if found is None:
        return None
    slope, intercept, mean_x, sxx = found
    residuals = [s.log_ratio - (intercept + slope * s.log_probe) for s in stages]
    df = len(stages) - 2
    se = math.sqrt(sum(r * r for r in residuals) / df / sxx)
    half = student_t.quantile(confidence, df) * se
    held_out: List[float] = []
    plain: List[float] = []
    for i, left in enumerate(stages):
        rest = stages[:i] + stages[i + 1:]
        line = _line(rest)
        mean = sum(s.log_ratio for s in rest) / len(rest)
        plain.append(left.log_ratio - mean)
        held_out.append(left.log_ratio - (mean if line is None
                                          else line[1] + line[0] * left.log_probe))
    ys = [s.log_ratio for s in stages]
    my = sum(ys) / len(ys)
    return Fit(stages=len(stages), slope=slope, low=slope - half, high=slope + half,
               intercept=intercept, mean_log_probe=mean_x,
               between_sd=math.sqrt(sum((y - my) ** 2 for y in ys) / (len(ys) - 1)),
               rounds_sd=math.sqrt(sum(s.within for s in stages) / len(stages)),
               held_out_sd=root_mean_square(held_out),
               plain_held_out_sd=root_mean_square(plain))


def root_mean_square(values: Sequence[float]) -> float:
    return math.sqrt(sum(v * v for v in values) / len(values))


def stage_of(log_ratios: Sequence[float], log_probes: Sequence[float]) -> Optional[Stage]:
    """One stage from its rounds' log ratios and its runs' log probes; None
    where it has fewer than two rounds or no probe."""
    if len(log_ratios) < 2 or not log_probes:
        return None
    n = len(log_ratios)
    mean = sum(log_ratios) / n
    variance = sum((v - mean) ** 2 for v in log_ratios) / (n - 1)
    return Stage(log_ratio=mean, log_probe=sum(log_probes) / len(log_probes), rounds=n,
                 within=variance / n)



class HeldOut(NamedTuple):
    """Each point's error, in the points' order, predicted from the points
    of the other groups alone (its boot left out whole): with the line
    fitted on them, and with their mean alone."""

    with_line: List[float]
    with_mean: List[float]


def held_out_groups(points: Sequence[Stage], groups: Sequence[Hashable]) -> Optional[HeldOut]:
    """Leave-one-group-out (Stone 1974, as fit's leave-one-out, a group at
    a time): whether a line fitted on some boots predicts the level of
    another. None with fewer than two groups, or where the other groups'
    covariate never moved."""
    names = set(groups)
    if len(names) < 2 or len(groups) != len(points):
        return None
    lines = {}
    for name in names:
        rest = [p for p, g in zip(points, groups) if g != name]
        line = _line(rest)
        if line is None:
            return None
        lines[name] = (line[0], line[1], sum(p.log_ratio for p in rest) / len(rest))
    return HeldOut(
        [p.log_ratio - (lines[g][1] + lines[g][0] * p.log_probe) for p, g in zip(points, groups)],
        [p.log_ratio - lines[g][2] for p, g in zip(points, groups)])
