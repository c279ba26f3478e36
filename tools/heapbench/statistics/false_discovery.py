"""Error control across a whole study: the Benjamini-Hochberg procedure over
every interval it times, with intervals adjusted for the false coverage
rate, as pure functions of the rounds' log ratios.

Why this, and not Holm: a study asks some forty questions at once, most of
them with a real answer (the ladder's steps are differences of 2-6%), and
it prints intervals. Holm controls the chance of even one false verdict
and gives no intervals to print; with m = 120 hypotheses its first step is
Bonferroni's 0.05/120, which on this machine's noise (about 7% per round)
leaves the 2-3% steps unresolved at any budget the study can afford. The
Benjamini-Hochberg procedure ("Controlling the false discovery rate",
JRSS B 57, 1995) keeps the expected share of false differences among the
differences called at most Q, and is the more powerful the more of the
differences are real. Benjamini and Yekutieli ("False discovery
rate-adjusted multiple confidence intervals for selected parameters",
JASA 100, 2005) give the intervals to match: each at confidence
1 - R Q / m, where R of the m hypotheses were called. For the differences
called, their expected share of intervals that miss the truth is at most Q.
Both results assume independent tests or positive dependence; the study's
pairs are timed one after the other from separate runs, which is as near
independent as timing gets on one machine.

Each hypothesis is one phase of one pair: "B/A is 1". A pair is sequential
(heapbench.statistics.sequential): it stops at a look that may depend on
the data, and is judged at that look alone, its p-value the look's p-value
divided by the look's share of the error, its interval the look's at
1 - alpha * share. By the union bound over every look the pair could have
stopped at, both hold however it stopped at a planned look, and at a look
off the plan (the time run out) where its round count does not depend on
the pair's own estimate (heapbench.statistics.allocation says why the
study's schedule keeps that); the interval excludes 1 exactly
when the p-value is at most alpha, so an interval and its verdict never
disagree, and the estimate always lies within its interval. (An
intersection of every look's interval is valid by the same bound, but when
the ratio drifts in a run the looks disagree and the intersection narrows
for it: a pair stopped as resolved on its looks' disagreement.) A look's
rounds are blocks with the block as a random effect
(heapbench.statistics.blocks), `levels` the study's tau^2 at each level,
`carried` a level the pair's rounds cannot measure, carried from earlier runs.
"""

import math
from typing import List, Optional, Sequence, Set, Tuple

from heapbench.records import ranges
from heapbench.statistics import blocks

Q = 0.05

# [(share of the error, log ratios)] of one phase of one pair, look by look;
# the log ratios of a pair measured on several machines are blocks.Blocked.
Looks = Sequence[Tuple[float, blocks.Sample]]


def sequential_p(looks: Looks, levels: blocks.Levels = (),
                 carried: Optional[blocks.Carried] = None) -> float:
    """The p-value of "B/A is 1" of a pair stopped at its last look."""
    if not looks or not blocks.size(looks[-1][1]):
        return 1.0
    share, logs = looks[-1]
    return min(1.0, blocks.p_value(logs, levels, carried) / share)


def discoveries(p_values: Sequence[float], q: float = Q) -> Set[int]:
    """The indices of the hypotheses that Benjamini-Hochberg rejects at `q`."""
    m = len(p_values)
    order = sorted(range(m), key=lambda i: p_values[i])
    called = 0
    for rank, index in enumerate(order, start=1):
        if p_values[index] <= q * rank / m:
            called = rank
    return set(order[:called])


def adjusted_alpha(called: int, hypotheses: int, q: float = Q) -> float:
    """The error of each interval that matches `called` of `hypotheses`
    discoveries: R Q / m, or with none called Q / m, the one-discovery
    level (Bonferroni's), so that an interval is still shown."""
    if hypotheses == 0:
        return q
    return max(called, 1) * q / hypotheses


def interval(looks: Looks, alpha: float, levels: blocks.Levels = (),
             carried: Optional[blocks.Carried] = None) -> Tuple[float, float, float]:
    """(estimate, low, high) of the log ratio at the pair's last look, its
    interval at confidence 1 - alpha * share. Infinite ends where the look
    has too few rounds."""
    if not looks or not blocks.size(looks[-1][1]):
        return math.nan, -math.inf, math.inf
    share, logs = looks[-1]
    estimate, low, high, _ = blocks.estimate_and_interval(logs, 1 - alpha * share, levels,
                                                          carried)
    return estimate, low, high


def half_width(low: float, high: float) -> float:
    """Half the width of the ratio's interval [e^low, e^high], as a fraction."""
    if not (math.isfinite(low) and math.isfinite(high)):
        return math.inf
    return (ranges.ratio_end(high) - math.exp(low)) / 2


def study_levels(p_values: List[float], q: float = Q) -> Tuple[Set[int], float]:
    """(discoveries, the adjusted alpha of every interval) of a study."""
    called = discoveries(p_values, q)
    return called, adjusted_alpha(len(called), len(p_values), q)
