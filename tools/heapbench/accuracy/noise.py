"""Where a round's spread comes from, computed from committed results only:
each table compares measurements that differ in one thing.

- the number of comparisons running at once (runner_error.py corun at K
  CPUs): the spread of the measured pair alone and crowded, its ratio's
  shift, and the rounds and resolution an hour;
- the background: the study run alone against the one run while other work
  ran beside it, on their calibration pairs;
- the CPU: a study's calibration rounds by the CPU they ran on;
- preemption and page faults: how much of the calibration rounds' spread
  the differences of their involuntary switches and minor faults explain;
- CPU time against wall time: whether the time the operating system
  accounts to a run is less noisy than the time it reports.

The spread of a set of log ratios is their median absolute deviation
(unscaled), as everywhere in the runner's reports.
"""

import math
import statistics
from typing import Dict, List, Optional, Sequence, Tuple

from heapbench.accuracy import runner_error
from heapbench.output import export
from heapbench.records.model import Run
from heapbench.records.vocabulary import Phase
from heapbench.statistics import stats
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


def calibration_rounds(study: Study) -> List[Tuple[float, Run, Run]]:
    """(DeleteMax log ratio, A run, B run) of every round of the study's
    calibration pairs: programs of identical code, so every bit of their
    spread is noise."""
    found = []
    for pair in study.pairs:
        if pair.role is not Role.CALIBRATION or not pair.timed:
            continue
        document = export.from_data(pair.document)
        for a, b in stats.paired_rounds(document.runs):
            before, after = a.seconds(Phase.DELETEMAX), b.seconds(Phase.DELETEMAX)
            if before > 0 and after > 0:
                found.append((math.log(after / before), a, b))
    return found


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
