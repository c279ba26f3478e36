"""The runner's error rates, measured on simulated noise: the same stopping
rule and the same verdicts as a real comparison (runner.stop_reason,
stats.analyze), fed with made-up runs of known truth.

Each simulated run of a program takes INSERT_SECONDS and DELETEMAX_SECONDS
times its own log-normal noise per phase (independent per run and phase),
B's phases times their true ratio; a round of the two takes
SECONDS_PER_ROUND of the budget, as the two Release programs do on this
project's machine. Pure and seeded: the same arguments give the same rates.
"""

import dataclasses
import math
import random
from typing import Dict, Optional

from heapbench.measure import runner
from heapbench.records.model import PHASES, Run
from heapbench.records.vocabulary import Verdict
from heapbench.statistics import stats

INSERT_SECONDS = 0.09
DELETEMAX_SECONDS = 0.75
# Two runs of about 0.9 s each (start-up and exit included).
SECONDS_PER_ROUND = 1.8
MARGIN = runner.DEFAULT_MARGIN_PERCENT / 100


@dataclasses.dataclass(frozen=True)
class Rates:
    """What `trials` simulated comparisons decided, as shares of them."""

    trials: int
    any_difference: float  # some phase called faster or slower
    right: Dict[str, float]  # per phase: the true direction called
    wrong: Dict[str, float]  # per phase: the opposite direction called
    equivalent: Dict[str, float]
    covered: Dict[str, float]  # per phase: the interval holds the true ratio
    all_covered: float  # every phase's interval holds its true ratio
    mean_rounds: float
    false_drift: Optional[float] = None  # share with a drift warning


def _run(rng, round_number, label, noise, truth):
    insert = INSERT_SECONDS * math.exp(rng.gauss(0, noise))
    deletemax = DELETEMAX_SECONDS * math.exp(rng.gauss(0, noise))
    if label == "B":
        insert *= truth["Insert"]
        deletemax *= truth["DeleteMax"]
    return Run(round=round_number, warmup=round_number == 0, label=label, program=label,
               ok=True, insert=insert, deletemax=deletemax, wall_seconds=insert + deletemax,
               max_rss_kib=1, exit_status=0, signal=None, stdout="", stderr="",
               stdout_bytes=0, stderr_bytes=0, error=None, involuntary_switches=5,
               major_faults=0, niced=True)


def one_comparison(rng, truth, noise, rounds=None, budget=60.0):
    """(analysis, rounds) of one simulated comparison: `rounds` fixed, or the
    sequential design within `budget` seconds."""
    document = runner.new_document(["A", "B"], rounds, MARGIN * 100, None,
                                   runner.DEFAULT_TIMEOUT_SECONDS, budget)
    settings = document.settings
    for round_number in range(settings.rounds + 1):
        if settings.sequential and round_number > 1:
            done = round_number - 1
            if runner.stop_reason(document, done, done * SECONDS_PER_ROUND):
                break
        for label in ("A", "B"):
            document.runs.append(_run(rng, round_number, label, noise, truth))
    analysis = stats.analyze(document.runs, MARGIN, sequential_design=settings.sequential)
    return analysis, analysis.rounds


def true_ratios(insert_ratio, deletemax_ratio):
    total = ((INSERT_SECONDS * insert_ratio + DELETEMAX_SECONDS * deletemax_ratio)
             / (INSERT_SECONDS + DELETEMAX_SECONDS))
    return {"Insert": insert_ratio, "DeleteMax": deletemax_ratio, "Total": total}


def rates(insert_ratio=1.0, deletemax_ratio=1.0, noise=0.03, trials=1000, seed=1,
          rounds=None, budget=60.0):
    """The Rates of `trials` comparisons of programs whose true ratios B/A
    are the given ones, with `noise` (the standard deviation of the log of a
    run's time) per run and phase."""
    rng = random.Random(seed)
    truth = true_ratios(insert_ratio, deletemax_ratio)
    counts = {key: {phase: 0 for phase in PHASES} for key in ("right", "wrong", "equivalent",
                                                               "covered")}
    any_difference = all_covered = drift = total_rounds = 0
    for _ in range(trials):
        analysis, used = one_comparison(rng, truth, noise, rounds, budget)
        total_rounds += used
        called = False
        covered_all = True
        for phase in PHASES:
            r = analysis.phases[phase].ratio
            true = truth[phase]
            if r.verdict.is_difference:
                called = True
                direction = (Verdict.FASTER if true < 1 else Verdict.SLOWER if true > 1
                             else None)
                counts["right" if r.verdict == direction else "wrong"][phase] += 1
            elif r.verdict == Verdict.EQUIVALENT:
                counts["equivalent"][phase] += 1
            inside = r.low <= true <= r.high
            counts["covered"][phase] += inside
            covered_all &= inside
        any_difference += called
        all_covered += covered_all
        drift += bool(analysis.drift)
    share = {key: {phase: value / trials for phase, value in per.items()}
             for key, per in counts.items()}
    return Rates(trials=trials, any_difference=any_difference / trials, right=share["right"],
                 wrong=share["wrong"], equivalent=share["equivalent"], covered=share["covered"],
                 all_covered=all_covered / trials, mean_rounds=total_rounds / trials,
                 false_drift=drift / trials)
