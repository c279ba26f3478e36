"""How many rounds a comparison runs, and at what confidence each look
judges, so that its verdicts hold together at 95% however it stops.

Two designs:

- Fixed (--rounds N): one look, after N rounds.
- Sequential (the default): looks after 16, 32, 64, ... rounds, stopping at
  the first look where every phase is decided (faster, slower, or
  equivalent within the margin), or when the time budget is spent, which
  ends with one more look at the rounds done.

Error control is the union bound twice over (Bonferroni), the simplest
group-sequential design with an alpha-spending rule (Lan and DeMets,
"Discrete sequential boundaries for clinical trials", Biometrika 70, 1983;
Jennison and Turnbull, Group Sequential Methods with Applications to
Clinical Trials, 2000, chapter 7). Pocock's and O'Brien and Fleming's
boundaries spend less conservatively, but need the number of looks or the
information at the last one in advance, which a time budget does not give.
Look j may spend SPENDING[j] of the family's 5%, the shares summing to at
most 1, so the chance that any look calls a difference that is not there
is at most 5% wherever the comparison stops; within a look the share is
split evenly over the phases judged (Bonferroni rather than Holm: the
report shows intervals, and Bonferroni's are simultaneous intervals whose
verdicts are exactly what they show; Holm's step-down gives decisions, not
intervals to print). The shares favour the look at 32 rounds, about where a
60 s budget of the two programs ends: in the simulation made while choosing
them (3% noise per run, a 3% difference, a budget of 34 rounds), halving
shares (1/2, 1/4, ...) decided it in 79% of runs, these in 84%.
tools/runner_error.py measures the design as it stands.

A comparison may carry a spending of its own (its settings' `spending`):
the study's pairs spend late (heapbench.statistics.allocation), and every function
here takes the shares a comparison recorded, SPENDING where it recorded
none.
"""

import math
from typing import List, Optional, Sequence, Tuple

ALPHA = 0.05
FIRST_LOOK = 16
# The share of ALPHA that look j (from 0: 16, 32, 64, ... rounds) may spend.
# 1/4 + 1/2 + 1/8 + 1/16 + ... <= 1.
SPENDING = [0.25, 0.5] + [0.25 / 2 ** j for j in range(1, 20)]
MAX_ROUNDS = FIRST_LOOK * 2 ** 6  # 1,024: the last look, whatever the budget
DEFAULT_BUDGET_SECONDS = 60.0
PHASES_JUDGED = 3
# A comparison's own shares of ALPHA, look by look; None for SPENDING.
Spending = Optional[Sequence[float]]


def check_spending(shares: Sequence[object]) -> Optional[str]:
    """Why `shares` cannot be a spending, or None: one share of at least 0
    for every planned look, summing to at most 1."""
    if len(shares) < len(planned_looks()):
        return "%d shares for %d planned looks" % (len(shares), len(planned_looks()))
    for share in shares:
        if not (isinstance(share, (int, float)) and not isinstance(share, bool)
                and math.isfinite(share) and share >= 0):
            return "share %r is not a number of at least 0" % (share,)
    total = sum(share for share in shares if isinstance(share, (int, float)))
    if total > 1 + 1e-12:
        return "the shares sum to %r, more than 1" % total
    return None


def planned_looks() -> List[int]:
    return [FIRST_LOOK * 2 ** j for j in range(7)]


def is_look(rounds: int) -> bool:
    return rounds in planned_looks()


def look_index(rounds: int, sequential: bool) -> Optional[int]:
    """The index into SPENDING of a look after `rounds` complete rounds: a
    planned look's own, or for a look off the plan (the budget spent, a
    signal) the next planned look's, which no look has spent."""
    return _sequential_index(rounds) if sequential else None


def _sequential_index(rounds: int) -> int:
    looks = planned_looks()
    done = sum(1 for look in looks if look <= rounds)
    return done - 1 if rounds in looks else done


def family_alpha(rounds: int, sequential: bool, spending: Spending = None) -> float:
    """The share of ALPHA that the look after `rounds` rounds spends."""
    index = look_index(rounds, sequential)
    return ALPHA if index is None else ALPHA * (spending or SPENDING)[index]


def interval_confidence(rounds: int, sequential: bool, phases: int = PHASES_JUDGED,
                        spending: Spending = None) -> float:
    """The confidence of each phase's interval at this look."""
    return 1 - family_alpha(rounds, sequential, spending) / phases


def looks_taken(rounds: int, sequential: bool,
                spending: Spending = None) -> List[Tuple[int, float]]:
    """[(rounds, share of ALPHA)] of every look a comparison of `rounds`
    complete rounds has had: the planned looks it reached, then the last one
    if off the plan; a fixed design's one look spends it all."""
    if not sequential:
        return [(rounds, 1.0)]
    looks = [look for look in planned_looks() if look <= rounds]
    if rounds not in looks:
        looks.append(rounds)
    shares = spending or SPENDING
    return [(look, shares[_sequential_index(look)]) for look in looks]


def stage_of(position: int) -> int:
    """The stage of the `position`-th complete round (from 1) of a study's
    pair: its rounds go from one planned look to the next in one stage,
    the rounds past the last planned look in one more."""
    return next((j for j, look in enumerate(planned_looks()) if position <= look),
                len(planned_looks()))
