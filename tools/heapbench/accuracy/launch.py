"""Whether how a program is started moves the style's answer: the setup
axis's launch setups (heapbench.study.setups), the default build run with
more environment (which moves where the stack starts) and without
address-space layout randomisation, each against the default launch.

A pure function of one study's recorded runs: each pair's DeleteMax log
ratio read as the study's error control reads it (correction.study_looks:
at equal preemption, with the study's levels; blocks.overall), so that every launch's node -> class is one block, and
the launches compared by their heterogeneity (blocks.heterogeneity). Read
from one run, the blocks miss what moves a pair from run to run, which
moves separately timed pairs of one run apart too; a merge of runs has it.
"""

import math
from typing import List, NamedTuple, Optional, Sequence, Tuple

from heapbench.statistics import blocks, student_t
from heapbench.study import correction, setups
from heapbench.study.design import Study

PHASE = "DeleteMax"
STYLE = "node -> class (%s)"


class Launch(NamedTuple):
    """One launch of the default build: its name, whether the address
    space is randomised, the environment's bytes beyond the default's, and
    the DeleteMax log ratio of node -> class and of each program against
    its default launch (None where not timed)."""

    name: str
    randomised: bool
    extra_environment: int
    style: blocks.Summary
    node: Optional[blocks.Summary]
    klass: Optional[blocks.Summary]


class Spread(NamedTuple):
    """How much node -> class differs between launches beyond their own
    errors, as a standard deviation of the log ratio: DerSimonian and
    Laird's, its upper 95% bound, and the p-value of none."""

    launches: int
    sd: float
    bound: float
    p: float


class Shift(NamedTuple):
    """The mean move of node -> class when randomisation is turned off, over
    the environment sizes measured both ways: the log ratio's difference,
    its 95% interval, and how many sizes."""

    sizes: int
    estimate: float
    low: float
    high: float


def launches(study: Study) -> List[Launch]:
    """The default launch and every launch setup the study timed, in the
    order of the study's setups."""
    timed, looks_by_pair, _ = correction.study_looks(study)
    levels = correction.pooled_levels(looks_by_pair, PHASE)
    looks = {pair.step: pair_looks for pair, pair_looks in zip(timed, looks_by_pair)
             if not pair.identical}

    def summary(step: str) -> Optional[blocks.Summary]:
        if step not in looks or not looks[step]:
            return None
        return blocks.overall(looks[step][-1][1][PHASE], levels)

    found = []
    for name in study.settings.get("setups", []):
        setup = setups.BY_NAME.get(name)
        if setup is None or (setup is not setups.DEFAULT and setup not in setups.LAUNCH_SETUPS):
            continue
        style = summary(STYLE % name)
        if style is None:
            continue
        found.append(Launch(name, not setup.launcher, setup.extra_environment, style,
                            summary("%s: node" % name), summary("%s: class" % name)))
    return found


def spread(among: Sequence[Launch]) -> Optional[Spread]:
    """The heterogeneity of node -> class among `among`, or None with fewer
    than two."""
    if len(among) < 2:
        return None
    tau2, bound, p = blocks.heterogeneity([launch.style for launch in among])
    return Spread(len(among), math.sqrt(tau2), math.sqrt(bound), p)


def by_environment(found: Sequence[Launch], randomised: bool) -> Optional[Spread]:
    """The spread of node -> class over the environment sizes, with the
    address space randomised or not."""
    return spread([launch for launch in found if launch.randomised == randomised])


def randomisation_shift(found: Sequence[Launch]) -> Optional[Shift]:
    """The mean difference of node -> class without randomisation less with
    it, at each environment size timed both ways, with a t interval of the
    sizes' differences' summed variance (each difference two independent
    pairs' errors)."""
    on = {launch.extra_environment: launch.style for launch in found if launch.randomised}
    off = {launch.extra_environment: launch.style for launch in found if not launch.randomised}
    sizes = sorted(set(on) & set(off))
    if not sizes:
        return None
    differences = [off[size].estimate - on[size].estimate for size in sizes]
    total, df = student_t.summed([(state[size].variance, state[size].df)
                                  for size in sizes for state in (on, off)])
    variance = total / len(sizes) ** 2
    estimate = sum(differences) / len(sizes)
    half = student_t.quantile(0.95, df) * math.sqrt(variance)
    return Shift(len(sizes), estimate, estimate - half, estimate + half)


def as_ratio(summary: blocks.Summary) -> Tuple[float, float, float]:
    """(ratio, low, high): a summary's 95% interval as a ratio B/A."""
    half = student_t.quantile(0.95, summary.df) * math.sqrt(summary.variance)
    return (math.exp(summary.estimate), math.exp(summary.estimate - half),
            math.exp(summary.estimate + half))
