"""Where a round's spread comes from, computed from committed results only:
each table compares measurements that differ in one thing.

- the number of comparisons running at once (runner_error.py corun at K
  CPUs): the spread of the measured pair alone and crowded, its ratio's
  shift, and the rounds and resolution an hour;
- the background: the study run alone against the one run while other work
  ran beside it, on their calibration pairs;
- the CPU: a study's calibration rounds by the CPU they ran on;
- preemption and page faults: how much of the calibration rounds' spread
  the differences of their involuntary switches and minor faults explain,
  and how often the timed runs were preempted at all (preemption);
- the free CPUs' work: the same short study in blocks, CPU 0 idle or busy
  (bench/idle_busy.sh), each pair's ratio of one side's blocks against the
  other's;
- CPU time against wall time: whether the time the operating system
  accounts to a run is less noisy than the time it reports;
- the levels of the variance: of a pair's log ratio within a stage of its
  rounds, between the stages of one run (each at another time, and maybe on
  another CPU), and between two runs of the study on one machine;
- where the part between blocks comes from: the CPU a stage ran on, and
  the machine's speed in it (how loaded it was), from the study's own
  stages; the page cache's copy of a program has an experiment of its own
  (heapbench.accuracy.page_cache).

The spread of a set of log ratios is their median absolute deviation
(unscaled), as everywhere in the runner's reports.
"""

import math
import statistics
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from heapbench.accuracy import runner_error
from heapbench.output import export
from heapbench.records.model import Run
from heapbench.records.vocabulary import Phase, Verdict, Word
from heapbench.statistics import blocks, chi_square, stats, student_t
from heapbench.study.design import Role, Study

PHASE = "DeleteMax"


def spread(values: Sequence[float]) -> float:
    return stats.mad(list(values)) if values else math.nan


def corunning_row(data: dict) -> dict:
    """One K of the sweep: K, spreads, the shift crowded / alone, and the
    rounds and the resolution an hour."""
    found = runner_error.corunning_analysis(data)
    row = found["phases"][PHASE]
    per_hour = found["rounds_per_hour"]
    crowded = row["crowded, this CPU"]["spread"]
    alone = row["alone"]["spread"]

    def per_hour_width(spread_of_round, rounds):
        # The half-width an hour reaches scales as spread / sqrt(rounds).
        return spread_of_round / math.sqrt(rounds) if rounds else math.nan
    return {"cpus": len(data["cpus"]), "created": data["created"],
            "alone": row["alone"]["ratio"],
            "alone spread": alone, "crowded spread": crowded,
            "shift": row["shift, this CPU"], "shift, every CPU": row["shift, every CPU"],
            "rounds per hour alone": per_hour["alone"],
            "rounds per hour crowded": per_hour["crowded, every CPU"],
            "resolution gain": (per_hour_width(alone, per_hour["alone"]) /
                                per_hour_width(crowded, per_hour["crowded, every CPU"]))}


def _deletemax_rounds(pair) -> List[Tuple[int, Run, Run, float, float]]:
    """(position from 1, A run, B run, A's and B's DeleteMax seconds) of the
    rounds of a timed pair in which both times are above 0."""
    found = []
    document = export.document_of(pair.document)
    for position, (a, b) in enumerate(stats.paired_rounds(document.runs), start=1):
        before, after = a.seconds(Phase.DELETEMAX), b.seconds(Phase.DELETEMAX)
        if before > 0 and after > 0:
            found.append((position, a, b, before, after))
    return found


def calibration_rounds(study: Study) -> List[Tuple[float, Run, Run]]:
    """(DeleteMax log ratio, A run, B run) of every round of the study's
    calibration pairs: programs of identical code, so every bit of their
    spread is noise."""
    found = []
    for pair in study.pairs:
        if pair.role is not Role.CALIBRATION or not pair.timed:
            continue
        for _, a, b, before, after in _deletemax_rounds(pair):
            found.append((math.log(after / before), a, b))
    return found


# A timed run on a quiet machine is preempted about 4 times (its own
# record's involuntary context switches); more is something else's doing.
QUIET_SWITCHES = 5


def preemption(study: Study) -> Dict[str, Optional[float]]:
    """How preempted the measured runs (warm-ups left out) of the study's
    timed pairs were: how many runs record it, their median involuntary
    context switches and the share above QUIET_SWITCHES."""
    switches = [run.involuntary_switches for pair in study.pairs
                if pair.timed and pair.document
                for run in export.document_of(pair.document).runs
                if not run.warmup and run.involuntary_switches is not None]
    if not switches:
        return {"runs": 0, "median": None, "over quiet": None}
    return {"runs": len(switches), "median": float(statistics.median(switches)),
            "over quiet": sum(1 for n in switches if n > QUIET_SWITCHES) / len(switches)}


class FreeCpu(Word):
    """What ran on CPU 0, the CPU no pair uses, through a block."""

    IDLE = "idle"
    BUSY = "busy"  # a CPU-bound loop


# How far other work on the free CPU may move a ratio and not matter: the
# half-width the study aims its cells at is 1%.
FREE_CPU_MARGIN = 0.005


class FreeCpuEffect(NamedTuple):
    """One pair's DeleteMax log ratio in the blocks of each side, and the
    busy blocks' mean less the idle blocks' with Welch's interval."""

    setting: str
    step: str
    calibration: bool  # identical programs: any move is the instrument's
    idle: Tuple[float, ...]
    busy: Tuple[float, ...]
    moved: Optional[student_t.Difference]
    confidence: float  # of `moved`'s interval

    @property
    def verdict(self) -> Optional[Verdict]:
        """Of busy / idle against 1 ± FREE_CPU_MARGIN: EQUIVALENT when the
        free CPU's work moves the ratio by less than the margin."""
        if self.moved is None:
            return None
        return stats.verdict(math.exp(self.moved.low), math.exp(self.moved.high),
                             FREE_CPU_MARGIN)


def free_cpu_effects(studies: Sequence[Tuple[FreeCpu, Study]], family: float = 0.95
                     ) -> List[FreeCpuEffect]:
    """Each timed pair's DeleteMax ratio with CPU 0 busy against idle, the
    block (one short study) as the unit: a block's estimate is its pair's
    log ratio, whatever its stages, so the spread from block to block is in
    the interval, and only the order of the blocks (alternating sides) keeps
    a drift of the machine off the difference. Every pair's interval is at
    1 - (1 - `family`) / (the pairs), Bonferroni's, so that all of them
    hold together at `family`: a calibration pair is one of them, and
    twenty pairs at 95% each call one by chance. Pairs in the first
    study's order."""
    found: Dict[Tuple[str, str], Dict[FreeCpu, List[float]]] = {}
    calibration: Dict[Tuple[str, str], bool] = {}
    for side, study in studies:
        for pair in study.pairs:
            ratio = pair.ratios.get(PHASE)
            if not pair.timed or ratio is None or not ratio.median > 0:
                continue
            key = (pair.setting, pair.step)
            found.setdefault(key, {FreeCpu.IDLE: [], FreeCpu.BUSY: []})[side].append(
                math.log(ratio.median))
            calibration[key] = pair.role is Role.CALIBRATION
    confidence = 1 - (1 - family) / max(1, len(found))
    return [FreeCpuEffect(setting, step, calibration[(setting, step)],
                          tuple(sides[FreeCpu.IDLE]), tuple(sides[FreeCpu.BUSY]),
                          student_t.welch(sides[FreeCpu.IDLE], sides[FreeCpu.BUSY], confidence),
                          confidence)
            for (setting, step), sides in found.items()]


def by_cpu(study: Study) -> Dict[int, Tuple[int, float]]:
    """{CPU: (rounds, spread)} of the calibration rounds, where runs record
    their CPU."""
    groups: Dict[int, List[float]] = {}
    for log, a, _ in calibration_rounds(study):
        if a.cpu is not None:
            groups.setdefault(a.cpu, []).append(log)
    return {cpu: (len(values), spread(values)) for cpu, values in sorted(groups.items())}


def _r_squared(y: Sequence[float], x: Sequence[float]) -> Optional[float]:
    if len(y) < 3 or len(set(x)) < 2:
        return None
    return statistics.correlation(x, y) ** 2


def explained(study: Study) -> Dict[str, Optional[float]]:
    """The share of the calibration rounds' squared deviation (from their
    median) that the difference B - A of each accounted quantity explains,
    as R² of a line through them."""
    rounds = calibration_rounds(study)
    if not rounds:
        return {}
    centre = statistics.median(log for log, _, _ in rounds)
    deviation = [(log - centre) ** 2 for log, _, _ in rounds]
    found = {}
    for name, field in (("involuntary switches", "involuntary_switches"),
                        ("voluntary switches", "voluntary_switches"),
                        ("minor page faults", "minor_faults")):
        pairs = [(d, abs(getattr(b, field) - getattr(a, field)))
                 for d, (_, a, b) in zip(deviation, rounds)
                 if getattr(a, field) is not None and getattr(b, field) is not None]
        found[name] = _r_squared([d for d, _ in pairs], [x for _, x in pairs])
    return found


def cpu_time_spread(study: Study) -> Dict[str, float]:
    """The spread of the calibration rounds' log ratio of the reported time
    (Insert + DeleteMax) against that of the CPU time accounted (user +
    system) and of the wall time of the whole run."""
    reported, accounted, wall = [], [], []
    for _, a, b in calibration_rounds(study):
        reported.append(math.log(b.seconds(Phase.TOTAL) / a.seconds(Phase.TOTAL)))
        cpu_a, cpu_b = _cpu_seconds(a), _cpu_seconds(b)
        if cpu_a is not None and cpu_b is not None:
            accounted.append(math.log(cpu_b / cpu_a))
        wall.append(math.log(b.wall_seconds / a.wall_seconds))
    return {"reported": spread(reported), "accounted": spread(accounted),
            "wall": spread(wall), "rounds": len(reported)}


def _cpu_seconds(run: Run) -> Optional[float]:
    """The CPU time the operating system accounted to `run`, where it did."""
    if run.user_seconds is None or run.system_seconds is None:
        return None
    return run.user_seconds + run.system_seconds


def background(alone: Study, loaded: Study) -> Dict[str, Tuple[int, float]]:
    """{condition: (rounds, spread)} of the calibration rounds of a study run
    alone and of one run with other work beside it."""
    return {name: (len(logs), spread(logs)) for name, logs in (
        ("alone", [log for log, _, _ in calibration_rounds(alone)]),
        ("with other work", [log for log, _, _ in calibration_rounds(loaded)]))}


def disjoint(measured: Sequence[Tuple[str, Sequence[float]]]) -> List[Tuple[str, str, str]]:
    """(build, ratio, ratio) of every two runs of one build whose intervals
    ([centre, low, high] each) do not meet."""
    found = []
    for i, (build, first) in enumerate(measured):
        for other, second in measured[i + 1:]:
            if other == build and (first[2] < second[1] or second[2] < first[1]):
                found.append((build, "%.4f" % first[0], "%.4f" % second[0]))
    return found


def stage_components(groups: Sequence[Sequence[float]]) -> Optional[Tuple[float, float]]:
    """(variance within the groups, variance between their means beyond what
    the rounds within them give): the one-way random-effects analysis of
    variance by the method of moments (Searle, Casella and McCulloch,
    Variance Components, 1992, section 3.6), the between part floored at 0.
    None with fewer than two groups of two or more."""
    groups = [list(g) for g in groups if len(g) >= 2]
    if len(groups) < 2:
        return None
    sizes = [len(g) for g in groups]
    total = sum(sizes)
    means = [statistics.fmean(g) for g in groups]
    grand = sum(n * m for n, m in zip(sizes, means)) / total
    within = sum((x - m) ** 2 for g, m in zip(groups, means) for x in g) / (total - len(groups))
    between = sum(n * (m - grand) ** 2 for n, m in zip(sizes, means)) / (len(groups) - 1)
    n0 = (total - sum(n * n for n in sizes) / total) / (len(groups) - 1)
    return within, max(0.0, (between - within) / n0)


def levels(study: Study) -> Dict[str, object]:
    """The variance of the DeleteMax log ratio within a stage and between the
    stages of one run, each pair with two or more stages analysed on its own:
    {"pairs", "within sd", "between sd" (medians over the pairs, as standard
    deviations), "between > 0" (the pairs whose stages differ by more than
    their rounds give)}."""
    within, between = [], []
    for pair in study.pairs:
        if not pair.timed:
            continue
        by_stage: Dict[int, List[float]] = {}
        for position, a, b, before, after in _deletemax_rounds(pair):
            by_stage.setdefault(stats.stage_of((a, b), position),
                                []).append(math.log(after / before))
        found = stage_components(list(by_stage.values()))
        if found:
            within.append(math.sqrt(found[0]))
            between.append(math.sqrt(found[1]))
    return {"pairs": len(within),
            "within sd": statistics.median(within) if within else math.nan,
            "between sd": statistics.median(between) if between else math.nan,
            "between > 0": sum(1 for value in between if value > 0)}


def beyond_errors(groups: Sequence[Sequence[Tuple[float, float]]]) -> Dict[str, float]:
    """How much one thing measured in several runs moves between them beyond
    what each run's interval says: each group is one pair's (log estimate,
    standard error) in each run; the sample variance of a group's estimates
    less the mean of their squared errors, pooled over the groups by their
    degrees of freedom and floored at 0 (the method of moments, as in
    DerSimonian and Laird, "Meta-analysis in clinical trials", Controlled
    Clinical Trials 7, 1986), as a standard deviation; with the runs'
    root mean standard error beside it."""
    groups = [list(g) for g in groups if len(g) >= 2]
    if not groups:
        return {"groups": 0, "between sd": math.nan, "run sd": math.nan}
    excess, freedom, squares = 0.0, 0, []
    for group in groups:
        estimates = [estimate for estimate, _ in group]
        squares += [error * error for _, error in group]
        excess += (len(group) - 1) * (statistics.variance(estimates) -
                                      statistics.fmean(error * error for _, error in group))
        freedom += len(group) - 1
    return {"groups": len(groups), "between sd": math.sqrt(max(0.0, excess / freedom)),
            "run sd": math.sqrt(statistics.fmean(squares))}


def log_estimate(centre: float, low: float, high: float, confidence: float
                 ) -> Optional[Tuple[float, float]]:
    """(log estimate, standard error) of a ratio and its interval: the log
    half-width over the normal quantile of the interval's level."""
    if not (low > 0 and math.isfinite(high) and centre > 0):
        return None
    quantile = statistics.NormalDist().inv_cdf((1 + confidence) / 2)
    return math.log(centre), math.log(high / low) / 2 / quantile


def between_runs(first: Study, second: Study) -> Dict[str, float]:
    """beyond_errors of the DeleteMax estimates of the timed pairs that two
    runs of the study both hold."""
    theirs = {(p.setting, p.step): p for p in second.pairs if p.timed}
    groups: List[List[Tuple[float, float]]] = []
    for pair in first.pairs:
        other = theirs.get((pair.setting, pair.step))
        if not pair.timed or other is None:
            continue
        found = [log_estimate(r.median, r.low, r.high, r.confidence)
                 for r in (p.ratios.get(PHASE) for p in (pair, other)) if r and r.n]
        estimates = [estimate for estimate in found if estimate is not None]
        if len(estimates) == 2:
            groups.append(estimates)
    return beyond_errors(groups)


# --------------------------------------------------------------------------
# Where the part between blocks comes from: each candidate against the
# study's own stages, which the scheduler spreads over CPUs and time.


# A pair's stages: [(CPU, DeleteMax log ratios, the rounds' mean log times)].
Stages = List[Tuple[int, List[float], List[float]]]


def stages_of(study: Study) -> List[Stages]:
    """Per timed pair of different code: [(CPU, DeleteMax log ratios, the
    rounds' mean log times of A and B)] of each stage that recorded its CPU,
    in the order measured. The mean of both logs, not A's alone: A's own
    error would enter the log ratio B/A with the opposite sign and make a
    slope of nothing (regression to the mean)."""
    found = []
    for pair in study.pairs:
        if not pair.timed or pair.identical:
            continue
        by_stage: Dict[int, Tuple[int, List[float], List[float]]] = {}
        for position, a, b, before, after in _deletemax_rounds(pair):
            if a.cpu is None:
                continue
            stage = by_stage.setdefault(stats.stage_of((a, b), position), (a.cpu, [], []))
            stage[1].append(math.log(after / before))
            stage[2].append((math.log(before) + math.log(after)) / 2)
        found.append([by_stage[key] for key in sorted(by_stage)])
    return found


def stage_level(pairs: Sequence[Stages]) -> float:
    """The DeleteMax log ratio's standard deviation between a pair's stages,
    beyond their rounds, pooled over the pairs as the study pools it
    (blocks.pooled_excess)."""
    return math.sqrt(blocks.pooled_excess(
        [blocks.Blocked(logs for _, logs, _ in stages) for stages in pairs], 0))


def cpu_component(pairs: Sequence[Stages]) -> Dict[str, float]:
    """The DeleteMax log ratio's variance between the CPUs a pair's stages
    ran on, beyond the stages on one CPU: each pair's stages grouped by
    their CPU, the stages and then the CPUs as random blocks, each level's
    tau^2 pooled over the pairs (blocks.pooled_excess); as standard
    deviations. A pair mostly stays on a CPU for stages in a row, so the
    CPU level holds their nearness in time too: an upper bound of the CPU's
    own part."""
    samples = []
    for stages in pairs:
        groups: Dict[int, List[List[float]]] = {}
        for cpu, logs, _ in stages:
            groups.setdefault(cpu, []).append(logs)
        if len(groups) >= 2:
            samples.append(blocks.Blocked(blocks.Blocked(g) for g in groups.values()))
    stage_level = blocks.pooled_excess(samples, 0)
    cpu_level = blocks.pooled_excess(samples, 1, (stage_level,))
    # Cochran's Q of each pair's CPUs, summed: chi-square with the summed
    # degrees of freedom when the CPUs share one ratio.
    q, freedom = 0.0, 0
    for sample in samples:
        summaries = blocks.level_summaries(sample, (stage_level,))
        if len(summaries) >= 2:
            q += blocks.excess(summaries)[0] + len(summaries) - 1
            freedom += len(summaries) - 1
    return {"pairs": len(samples), "stage sd": math.sqrt(stage_level),
            "cpu sd": math.sqrt(cpu_level),
            "p": chi_square.above(q, freedom) if freedom else math.nan}


def speed_slope(pairs: Sequence[Stages]) -> Optional[Dict[str, float]]:
    """How a stage's DeleteMax log ratio follows the machine's speed in it:
    the least-squares slope of the stage's mean log ratio on the mean log
    DeleteMax time of its rounds, both centred within each pair (so that only the
    stages of one pair are compared), with its normal 95% interval, and the
    standard deviation of the log ratio the slope explains (|slope| times
    that of the centred log times)."""
    xs: List[float] = []
    ys: List[float] = []
    for stages in pairs:
        points = [(statistics.fmean(times), statistics.fmean(logs))
                  for _, logs, times in stages if len(logs) >= 2]
        if len(points) < 2:
            continue
        mx = statistics.fmean(x for x, _ in points)
        my = statistics.fmean(y for _, y in points)
        xs += [x - mx for x, _ in points]
        ys += [y - my for _, y in points]
    sxx = sum(x * x for x in xs)
    if len(xs) < 3 or sxx <= 0:
        return None
    slope = sum(x * y for x, y in zip(xs, ys)) / sxx
    residual = sum((y - slope * x) ** 2 for x, y in zip(xs, ys)) / (len(xs) - 2)
    error = math.sqrt(residual / sxx)
    z = statistics.NormalDist().inv_cdf(0.975)
    return {"stages": len(xs), "slope": slope, "low": slope - z * error,
            "high": slope + z * error, "speed sd": math.sqrt(sxx / len(xs)),
            "explained sd": abs(slope) * math.sqrt(sxx / len(xs))}


def at_mean_speed(stages: Stages, slope: float) -> Stages:
    """A pair's stages with `slope` times each stage's speed (its rounds'
    mean log time) beyond the pair's mean speed taken out of its rounds'
    log ratios: what each stage would read at the pair's mean speed."""
    speeds = [statistics.fmean(times) for _, _, times in stages]
    centre = statistics.fmean(speeds)
    return [(cpu, [log - slope * (speed - centre) for log in logs], times)
            for (cpu, logs, times), speed in zip(stages, speeds)]


def speed_out_of_sample(runs: Sequence[Sequence[Stages]]) -> List[Dict[str, float]]:
    """Whether the machine's speed can adjust a stage, not only explain it:
    each run held out in turn, the slope fitted on the stages of the other
    runs (speed_slope) and taken out of the held-out run's stages
    (at_mean_speed); its stage level before and after. A slope that only
    fits its own stages lowers the held-out levels by nothing."""
    found = []
    for held, pairs in enumerate(runs):
        others = [stages for other, rest in enumerate(runs) if other != held
                  for stages in rest]
        fitted = speed_slope(others)
        if fitted is None or not pairs:
            continue
        found.append({"slope": fitted["slope"], "before": stage_level(pairs),
                      "after": stage_level([at_mean_speed(stages, fitted["slope"])
                                            for stages in pairs])})
    return found


def mean_log_times(study: Study) -> Dict[Tuple[str, str], Tuple[float, float]]:
    """{(setting, step): (the mean over its rounds of the mean log DeleteMax
    time of A and B, the mean DeleteMax log ratio)} of every timed pair of
    different code."""
    found = {}
    for pair in study.pairs:
        if not pair.timed or pair.identical:
            continue
        times, logs = [], []
        for _, _, _, before, after in _deletemax_rounds(pair):
            times.append((math.log(before) + math.log(after)) / 2)
            logs.append(math.log(after / before))
        if times:
            found[(pair.setting, pair.step)] = (statistics.fmean(times), statistics.fmean(logs))
    return found


def speed_between_runs(first: Study, second: Study, slope: float) -> Optional[Dict[str, float]]:
    """How much of the pairs' move from one run to the other the machine's
    speed would explain at a stage's `slope`: the standard deviation over
    the pairs of slope times the change of their mean log time, beside that
    of the change of their mean log ratio (which holds the runs' own errors
    too), and the largest change of mean log time."""
    before, after = mean_log_times(first), mean_log_times(second)
    common = sorted(set(before) & set(after))
    if len(common) < 2:
        return None
    speed = [after[key][0] - before[key][0] for key in common]
    ratio = [after[key][1] - before[key][1] for key in common]
    return {"pairs": len(common), "explained sd": abs(slope) * statistics.pstdev(speed),
            "moved sd": statistics.pstdev(ratio),
            "largest speed change": max(abs(change) for change in speed),
            "mean speed change": statistics.fmean(speed)}
