"""Do the study's intervals cover? Whole studies simulated at the levels of
variance the committed runs measure (docs/noise.md, "The levels of the
variance"), each pair's interval read as the study reads it
(heapbench.statistics.blocks, the levels pooled over the pairs), and
counted against the truth it should hold.

A simulated pair's log ratio in a round is its truth (0), plus its run's
effect, plus its stage's, plus the round's own noise, each normal. Most
pairs share the machine's run level; `shifted` of them have a run level of
their own, as the GCC -O3 node program's pairs had between the two runs of
12-26, and may have a stage level of their own, as the four Clang pairs
with conditional moves had on 2027-01-03 (UNLIKE_STAGES). What an interval should hold is the pair's ratio over all runs, so
an interval of one run that leaves its run's effect out covers less than
its level.

The cases:
- one run, read alone;
- one run with the run level carried from `history` earlier runs of the
  same pairs (blocks.carried_levels), or with machine.boots from runs on
  those boots into a run on a new boot (blocks.boot_carried_levels);
- a merge of k runs, the runs as blocks;
- a merge of runs on several boots, each boot's runs a block of their boot
  (correction._by_boot), each boot moving every pair by an effect of its
  own: what a run's level is to its stages, the boots' is to the runs.
  There the shifted pairs may have a boot level of their own.

Pure and seeded: the same arguments give the same counts.
"""

import dataclasses
import enum
import math
import random
import statistics
from typing import Callable, List, Optional, Sequence, Tuple

from heapbench.statistics import blocks, false_discovery, student_t

# (values, confidence, levels, carried) -> (estimate, low, high, coverage)
Method = Callable[[blocks.Sample, float, blocks.Levels, Optional[blocks.Carried]],
                  Tuple[float, float, float, float]]


@dataclasses.dataclass(frozen=True)
class Machine:
    """The levels of a simulated study, each an sd of the log ratio."""

    round_sd: float
    stage_sd: float
    run_sd: float
    shift_sd: float  # the run level of a pair with one of its own
    shifted: int  # how many of the pairs have it
    pairs: int
    stages: Tuple[int, ...]  # each pair's rounds, stage by stage, in one run
    # The stage level of the shifted pairs, where it is their own too.
    shifted_stage_sd: Optional[float] = None
    boot_sd: float = 0.0  # between boots, beyond their runs
    # The boot level of the shifted pairs, where it is their own too.
    shifted_boot_sd: Optional[float] = None
    # The runs of each boot (Case.BOOTS), a boot of one run included.
    boots: Tuple[int, ...] = ()


# docs/noise.md: a round 0.11-0.13, a stage 0.0024-0.0052, a run 0.0037
# pooled and 0.014 for the pairs of one program; 40 timed pairs of 128
# rounds in the stages of their looks.
MEASURED = Machine(round_sd=0.12, stage_sd=0.005, run_sd=0.004, shift_sd=0.014, shifted=4,
                   pairs=40, stages=(16, 16, 32, 64))


# 2027-01-03: four pairs of forty whose stages were 3% apart, the others'
# too close to read, in 16 stages of 16-64 rounds each.
UNLIKE_STAGES = Machine(round_sd=0.03, stage_sd=0.001, run_sd=0.0, shift_sd=0.0, shifted=4,
                        pairs=40, stages=(16, 16, 32, 32, 32, 32, 64, 64),
                        shifted_stage_sd=0.03)


# 2027-01-03: eight runs on three boots (the run of 12-25 recorded none, so
# it is a boot of its own), merged with the boot as a block: per stage
# 0.0013, per run 0.0029, per boot 0.0057 pooled over the like pairs, whose
# own boot levels ranged from 0 to 0.011; four pairs with 0.014 of their own.
THREE_BOOTS = Machine(round_sd=0.12, stage_sd=0.0013, run_sd=0.0029, shift_sd=0.0029, shifted=4,
                      pairs=40, stages=(16, 16, 32, 64), boot_sd=0.0057, boots=(1, 4, 3),
                      shifted_boot_sd=0.014)


# docs/noise.md's levels: a round 0.0634, a stage 0.0039, a run 0.0025 and
# a boot 0.0048 (pooled over the pairs like the median pair); nine runs on
# four boots (1, 4, 3 and 1 runs), as the answer's merge; four pairs of
# forty whose boots move by 1.4% of their own.
NOISE_PAGE = Machine(round_sd=0.0634, stage_sd=0.0039, run_sd=0.0025, shift_sd=0.0025,
                     shifted=4, pairs=40, stages=(16, 16, 32, 64), boot_sd=0.0048,
                     boots=(1, 4, 3, 1), shifted_boot_sd=0.014)
# The same levels on the answer's first three boots (1, 4 and 3 runs).
NOISE_PAGE_THREE_BOOTS = dataclasses.replace(NOISE_PAGE, boots=(1, 4, 3))


class Case(enum.Enum):
    ONE_RUN = "one run"
    CARRIED = "one run, the run level carried"
    MERGE = "a merge of runs"
    BOOTS = "a merge of runs on several boots"


@dataclasses.dataclass(frozen=True)
class Coverage:
    case: Case
    runs: int
    confidence: float
    intervals: int
    covered: float  # of the pairs that share the machine's run level
    covered_shifted: Optional[float]  # of those with a level of their own
    half_width: float  # median, as a fraction, of the pairs that share it
    studies: int = 0
    # The Monte-Carlo standard errors of the two coverages: the pairs of one
    # study share its pools, so the error is that of the studies' means.
    covered_se: float = math.nan
    covered_shifted_se: float = math.nan
    # The same pairs' median half-width with every pair at the pooled
    # levels, taken as known (pooled_as_known): the width the study's
    # reading is measured against.
    pooled_half_width: float = math.nan


def _run(rng: random.Random, machine: Machine,
         offsets: Optional[Sequence[float]] = None) -> List[blocks.Blocked]:
    """One run of the study: each pair's stages of log ratios, each pair
    moved by its `offsets` (its boot's effect) too."""
    found = []
    for pair in range(machine.pairs):
        own = machine.shift_sd if pair < machine.shifted else machine.run_sd
        effect = rng.gauss(0, own) + (offsets[pair] if offsets else 0.0)
        stage_sd = machine.stage_sd
        if pair < machine.shifted and machine.shifted_stage_sd is not None:
            stage_sd = machine.shifted_stage_sd
        found.append(blocks.Blocked(_stages(rng, machine, effect, stage_sd)))
    return found


def _stages(rng: random.Random, machine: Machine, effect: float,
            stage_sd: float) -> List[List[float]]:
    stages = []
    for rounds in machine.stages:
        shift = effect + rng.gauss(0, stage_sd)
        stages.append([shift + rng.gauss(0, machine.round_sd) for _ in range(rounds)])
    return stages


def _runs(rng: random.Random, machine: Machine, k: int) -> List[blocks.Blocked]:
    """k runs of the study: each pair's runs as blocks of their stages."""
    per_run = [_run(rng, machine) for _ in range(k)]
    return [blocks.Blocked(run[pair] for run in per_run) for pair in range(machine.pairs)]


def _boots(rng: random.Random, machine: Machine) -> List[blocks.Blocked]:
    """Runs on machine.boots: each pair's boots as blocks of their runs."""
    per_boot = []
    for runs in machine.boots:
        offsets = _boot_effects(rng, machine)
        per_boot.append([_run(rng, machine, offsets) for _ in range(runs)])
    return [blocks.Blocked(blocks.Blocked(run[pair] for run in boot) for boot in per_boot)
            for pair in range(machine.pairs)]


def _boot_effects(rng: random.Random, machine: Machine) -> List[float]:
    """Each pair's effect of one boot."""
    shifted = machine.boot_sd if machine.shifted_boot_sd is None else machine.shifted_boot_sd
    return [rng.gauss(0, shifted if pair < machine.shifted else machine.boot_sd)
            for pair in range(machine.pairs)]


def pooled_as_known(values: blocks.Sample, confidence: float, levels: blocks.Levels,
                    carried: Optional[blocks.Carried] = None
                    ) -> Tuple[float, float, float, float]:
    """The interval of a pair read at the pooled levels, taken as known,
    at every level: as narrow as its blocks allow were its level the pool's.
    The study's reading, which also reads each pair's own level, is wider;
    by how much is what a simulation measures it by."""
    blocked = values if isinstance(values, blocks.Blocked) else blocks.Blocked([values])
    level = blocks.depth(blocked) - 1
    found = blocks.combine(_pooled_blocks(blocked, levels), blocks.level_at(levels, level).tau2)
    return _interval(blocks.with_carried(found, carried), confidence)


def _interval(found: blocks.Summary, confidence: float) -> Tuple[float, float, float, float]:
    """(estimate, low, high, confidence) of Student's t about a Summary."""
    spread = student_t.quantile(confidence, found.df) * math.sqrt(found.variance)
    return found.estimate, found.estimate - spread, found.estimate + spread, confidence


def _pooled_blocks(sample: blocks.Blocked, levels: blocks.Levels) -> List[blocks.Summary]:
    """The Summary of each block of `sample` at its top level, every level
    below read at the pool, taken as known."""
    level = blocks.depth(sample) - 1
    if level == 0:
        return blocks.level_summaries(sample, levels)
    return [blocks.combine(_pooled_blocks(block, levels), blocks.level_at(levels, level - 1).tau2)
            for block in sample]


def levels_of(samples: Sequence[blocks.Blocked]) -> Tuple[blocks.Level, ...]:
    """The levels pooled over the pairs, as the study pools them
    (correction.pooled_levels)."""
    found = [blocks.pooled_level(samples, 0)]
    for level in range(1, blocks.depth(samples[0])):
        found.append(blocks.pooled_level(samples, level, tuple(found)))
    return tuple(found)


def coverage(case: Case, machine: Machine = MEASURED, confidence: float = 0.99,
             studies: int = 100, runs: int = 1, history: int = 5, seed: int = 1,
             method: Method = blocks.estimate_and_interval) -> Coverage:
    """How often `studies` simulated studies' intervals at `confidence` hold
    each pair's truth: `runs` merged for Case.MERGE, a history of `history`
    runs for Case.CARRIED, the runs of `machine.boots` for Case.BOOTS.
    `method` reads an interval (the study's by default; a test passes an
    old one)."""
    return coverages(case, machine, (confidence,), studies, runs, history, seed, method)[0]


def coverages(case: Case, machine: Machine, confidences: Sequence[float], studies: int = 100,
              runs: int = 1, history: int = 5, seed: int = 1,
              method: Method = blocks.estimate_and_interval) -> List[Coverage]:
    """coverage() at each of `confidences`, from the same studies."""
    return summarised(case, machine, confidences, runs,
                      [simulated(case, machine, confidences, studies, runs, history, seed,
                                 method)])


@dataclasses.dataclass
class Simulated:
    """What simulated studies found, before it is summarised (so that the
    studies of several seeds, run apart, are summarised as one)."""

    # Per level: each study's share covered of the like and the shifted pairs.
    shares: List[List[List[float]]]
    # Per level: the half-widths of the like pairs' intervals.
    widths: List[List[float]]
    intervals: int
    # Per level: the same pairs' half-widths read by pooled_as_known, from
    # one pooled summary a pair.
    pooled_widths: List[List[float]]
    # Of merges on several boots (Case.BOOTS), what most_covered reads.
    bound: "BoundPairs" = dataclasses.field(default_factory=list)


def simulated(case: Case, machine: Machine, confidences: Sequence[float], studies: int,
              runs: int = 1, history: int = 5, seed: int = 1,
              method: Method = blocks.estimate_and_interval) -> Simulated:
    """`studies` simulated studies of `case`, each pair's interval read by
    `method` at each of `confidences`."""
    rng = random.Random(seed)
    found = Simulated([[[], []] for _ in confidences], [[] for _ in confidences], 0,
                      [[] for _ in confidences])
    for _ in range(studies):
        carried: List[Optional[blocks.Carried]] = [None] * machine.pairs
        offsets = None
        if case is Case.CARRIED and machine.boots:
            earlier = _boots(rng, machine)
            _, carried = blocks.boot_carried_levels(  # type: ignore
                earlier, levels_of(earlier)[:2])
            offsets = _boot_effects(rng, machine)
        elif case is Case.CARRIED:
            earlier = _runs(rng, machine, history)
            _, carried = blocks.carried_levels(earlier, levels_of(earlier))  # type: ignore
        samples = (_runs(rng, machine, runs) if case is Case.MERGE
                   else _boots(rng, machine) if case is Case.BOOTS
                   else _run(rng, machine, offsets))
        levels = levels_of(samples)
        tau2 = blocks.level_at(levels, blocks.depth(samples[0]) - 1).tau2
        hits = [[0, 0] for _ in confidences]
        if case is Case.BOOTS:
            found.bound.append([])
        for pair, sample in enumerate(samples):
            kind = 1 if pair < machine.shifted else 0
            found.intervals += 1
            top = _pooled_blocks(sample, levels)
            pooled = blocks.with_carried(blocks.combine(top, tau2), carried[pair])
            if case is Case.BOOTS:
                found.bound[-1].append((kind == 1, blocks.generalised_q(top, tau2),
                                        abs(pooled.estimate), pooled))
            for j, confidence in enumerate(confidences):
                _, low, high, _ = method(sample, confidence, levels, carried[pair])
                hits[j][kind] += low <= 0 <= high
                if kind == 0 and math.isfinite(high - low):
                    found.widths[j].append(false_discovery.half_width(low, high))
                    _, low, high, _ = _interval(pooled, confidence)
                    found.pooled_widths[j].append(false_discovery.half_width(low, high))
        for j in range(len(confidences)):
            for kind, pairs in enumerate((machine.pairs - machine.shifted, machine.shifted)):
                if pairs:
                    found.shares[j][kind].append(hits[j][kind] / pairs)
    return found


def summarised(case: Case, machine: Machine, confidences: Sequence[float], runs: int,
               parts: Sequence[Simulated]) -> List[Coverage]:
    """The Coverage at each of `confidences` of the studies of `parts`."""
    runs = runs if case is Case.MERGE else sum(machine.boots) if case is Case.BOOTS else 1
    found = []
    for j, confidence in enumerate(confidences):
        like = [share for part in parts for share in part.shares[j][0]]
        shifted = [share for part in parts for share in part.shares[j][1]]
        widths = [width for part in parts for width in part.widths[j]]
        pooled = [width for part in parts for width in part.pooled_widths[j]]
        found.append(Coverage(
            case=case, runs=runs, confidence=confidence,
            intervals=sum(part.intervals for part in parts), covered=_mean(like),
            covered_shifted=_mean(shifted) if shifted else None,
            half_width=statistics.median(widths) if widths else math.inf,
            studies=len(like), covered_se=_error(like), covered_shifted_se=_error(shifted),
            pooled_half_width=statistics.median(pooled) if pooled else math.nan))
    return found


def _mean(values: Sequence[float]) -> float:
    return statistics.fmean(values) if values else math.nan


def _error(values: Sequence[float]) -> float:
    """The standard error of the mean of `values`."""
    return statistics.stdev(values) / math.sqrt(len(values)) if len(values) > 1 else math.nan


@dataclasses.dataclass(frozen=True)
class Bound:
    """How much of the shifted pairs a reading can cover at `confidence`
    while its median half-width over the like pairs is at most `widest`
    times what every pair at the pool taken as known gives."""

    confidence: float
    widest: float
    studies: int
    # At most this share of the shifted pairs, however the reading is made.
    most: float
    most_se: float
    # A reading of that width up to the like pairs' median Q, and wider
    # above it as the square root of Q (as the pair's own spread): what a
    # reading that grows with its pair's spread, with no step, covers.
    growing: float
    growing_se: float


# Per study, each pair of a merge on several boots: (whether its boots move,
# its boots' Cochran's Q at the pooled boot level, its pooled estimate's
# error, that estimate's Summary), every level below its boots read at the
# pool, taken as known.
BoundPairs = List[List[Tuple[bool, float, float, blocks.Summary]]]


def most_covered(confidence: float, widest: float, parts: Sequence[Simulated]) -> Bound:
    """The most a reading can cover of the pairs whose boots move while the
    like pairs' median half-width stays at most `widest` times the pooled
    one, in the simulated merges on several boots of `parts` (their bound).

    To hold the median, a reading must be at most that wide on a set of
    half the like pairs. A moving pair is least often in the set of the
    lowest Q: the likelihood ratio of a pair's boot level against the pool
    rises with Q (Neyman and Pearson; exactly so where the boots are equally
    precise, and the pair's estimate is then independent of Q). So the most
    any reading can cover is the share of moving pairs covered by that
    width where Q is below the like pairs' median, plus every one above it:
    a step at that median, which a reading that draws each pair toward the
    pool by as much as its blocks leave open does not take."""
    studies = [study for part in parts for study in part.bound]
    if not any(not shifted for study in studies for shifted, _, _, _ in study) or \
            not any(shifted for study in studies for shifted, _, _, _ in study):
        raise ValueError("a bound needs merges on several boots, and both pairs that move "
                         "and pairs that do not")
    median_q = statistics.median(q for study in studies for shifted, q, _, _ in study
                                 if not shifted)

    def shares(width: Callable[[float, float], float]) -> List[float]:
        found = []
        for study in studies:
            hits = []
            for shifted, q, error, pooled in study:
                if shifted:
                    estimate, _, high, _ = _interval(pooled, confidence)
                    hits.append(error <= width(q, widest * (high - estimate)))
            found.append(sum(hits) / len(hits))
        return found
    most = shares(lambda q, allowed: allowed if q < median_q else math.inf)
    growing = shares(lambda q, allowed: allowed * math.sqrt(max(1.0, q / median_q)))
    return Bound(confidence, widest, len(studies), _mean(most), _error(most), _mean(growing),
                 _error(growing))
