"""How the study shares its time among its pairs, as pure functions of what
each pair has measured so far.

The study times its pairs in stages: a stage takes one pair on one CPU
towards its next planned look (heapbench.statistics.sequential: after 16,
32, 64, ... rounds), at most STAGE_ROUNDS rounds at a time. At each look
the pair is judged. It
stops once its DeleteMax interval, at the level the whole study's error
control gives at that moment, is within ±resolution; or at the last
planned look; or when the study's time runs out, which ends a stage where
it is, at a look off the plan. A pair not stopped waits for a free CPU,
and a free CPU takes the waiting pair ranked first (`rank`): a pair not
yet measured, so that every row has an answer, however rough; then by the
pair's tier (heapbench.study.design.tier: the answer's own pairs, then the
rest of the ladder, then the rows across settings); and within a tier,
the widest interval first, since it is the farthest from its question's
answer.

The spending. A pair of the study spends its 5% late (STUDY_SPENDING): half
of it at the look after 256 rounds, about where this machine's noise (a
round's DeleteMax log ratio moves by some 4-7%) reaches ±1%, and a quarter
at 512. The runner's own spending favours the look at 32 rounds, which is
where its 60 s budget ends, and leaves 1/32 for 256, which would widen
each interval there by about 45%.

Why each pair's error control holds however the time is shared. A pair is
judged at the look it stopped at: its p-value is that look's p-value
divided by the look's share, and its interval that look's at
1 - alpha * share (heapbench.statistics.false_discovery). Both hold by the
union bound over the looks the pair could ever take, whatever decides
which of them it takes and where it stops:

  P(the last look's interval misses) <= P(some look's interval misses)
                                     <= sum over looks j of alpha * share(j)
                                     <= alpha * sum(STUDY_SPENDING) <= alpha.

The bound needs two things of the schedule, and this module keeps both.
First, a look is taken only at a planned round count, fixed before any
data: a stage ends at the next planned look, and a look off the plan (the
time run out, a signal) is the pair's last one and spends the share of the
next planned look, which no look of the pair has spent. Second, each look
spends its own share at most once. Which looks a pair reaches, and when,
may then depend on anything: its own interval, the other pairs' p-values,
the time left, the order of the CPUs. A stopping rule that looks at the
data changes which terms of the sum occur, never their total. The same
holds for the study-wide correction, which is computed from the pairs'
p-values after they stop (heapbench.statistics.false_discovery); tests/tools/
test_allocation.py checks the whole, scheduler included, by simulation.

What the bound covers, exactly. Over the planned looks it holds for any
rule of stopping, one that reads the pair's own estimate included: their
round counts are fixed, so the sum has fixed terms. The look off the plan
is the exception. Its round count is where the time ran out, between two
planned looks, and the term it adds is "the interval at that count
misses", a count that the schedule picks. The bound holds for it only if
the count does not depend on the pair's own estimate; then that look's
interval covers at its level whatever the count, and it is one term. Here
the count depends on the time left, on the other pairs, and on the pair's
own width (`rank`: the widest first), never on its estimate; and a
width, read from the rounds' spread, is near independent of the estimate
for estimates near normal (a Hodges-Lehmann estimate of 16-32 rounds a
block). A schedule that gave rounds by the estimate, more to a pair whose
ratio lies near 1, say, would pick the count that misses and break the
bound.
"""

import dataclasses
import math
from typing import Optional, Sequence, Tuple

from heapbench.statistics import blocks, false_discovery, sequential

# The most rounds a pair runs in one stage. Each stage moves a pair's ratio
# by its own amount (another time, maybe another CPU; docs/noise.md: some
# 0.7% on this machine), and the interval counts the stages as random
# blocks (heapbench.statistics.blocks): a pair of 512 rounds in the looks'
# own stages has 7 blocks, the last of 256 rounds, and its interval cannot
# come below some ±1.3%; in stages of 32 rounds it has 17, each effect
# weighing a seventeenth.
STAGE_ROUNDS = 32

# The share of the error that each planned look of a study's pair may spend:
# after 16, 32, 64, 128, 256, 512 and 1,024 rounds. They sum to 1.
STUDY_SPENDING = (1 / 64, 1 / 64, 1 / 32, 1 / 8, 1 / 2, 1 / 4, 1 / 16)


class Stop:
    """Why a pair of the study has stopped, in its results file's words."""

    @staticmethod
    def resolved(resolution: float, rounds: int) -> str:
        return "DeleteMax resolved to ±%g%% at the look after %d rounds" % (
            100 * resolution, rounds)

    @staticmethod
    def last_look(rounds: int) -> str:
        return "the last planned look, after %d rounds" % rounds

    @staticmethod
    def out_of_time(rounds: int) -> str:
        return "the study's time ran out after %d rounds" % rounds


@dataclasses.dataclass
class Standing:
    """What the allocator knows of one pair."""

    tier: int  # the lower first, once every pair has been measured at all
    rounds: int = 0  # complete rounds measured
    half_width: float = math.inf  # of DeleteMax at the last look judged
    stopped: Optional[str] = None  # why the pair stopped, once it has


def next_stage(rounds: int) -> Optional[int]:
    """The round count a stage from `rounds` complete rounds runs to: the
    next planned look, or STAGE_ROUNDS more if that comes first; None past
    the last look."""
    look = next_look(rounds)
    return None if look is None else min(look, rounds + STAGE_ROUNDS)


def next_look(rounds: int) -> Optional[int]:
    """The planned look a stage from `rounds` complete rounds runs to, or
    None past the last."""
    return next((look for look in sequential.planned_looks() if look > rounds), None)


def rank(standing: Standing) -> Tuple[int, float]:
    """The waiting pair with the least rank takes the next free CPU."""
    if standing.rounds == 0:
        return (0, 0.0)
    return (standing.tier, -standing.half_width)


def study_alpha(p_values: Sequence[float], hypotheses: int,
                q: float = false_discovery.Q) -> float:
    """The level of every interval if the study stopped now: the Benjamini-
    Yekutieli level of the discoveries among `p_values`, the hypotheses not
    yet tested counted as not called."""
    padded = list(p_values) + [1.0] * (hypotheses - len(p_values))
    return false_discovery.study_levels(padded, q)[1]


def judge(looks: false_discovery.Looks, rounds: int, alpha: float, resolution: float,
          out_of_time: bool, levels: blocks.Levels = ()) -> Tuple[float, Optional[str]]:
    """(DeleteMax half-width at `alpha`, why the pair stops or None) after
    a stage that ended at `rounds` complete rounds; `looks` are the pair's
    DeleteMax looks, `out_of_time` whether the study's time ran out,
    `levels` the levels' variance (heapbench.statistics.blocks)."""
    _, low, high = false_discovery.interval(looks, alpha, levels)
    width = false_discovery.half_width(low, high)
    if width <= resolution:
        return width, Stop.resolved(resolution, rounds)
    if out_of_time:
        return width, Stop.out_of_time(rounds)
    if next_look(rounds) is None:
        return width, Stop.last_look(rounds)
    return width, None
