"""Whether a study's answer replicates: two studies of one plan compared pair
by pair (study.py --replicate A.json B.json).

Two estimates of a pair agree when their log difference is at most the root
sum of squares of the two intervals' log half-widths: each interval's own
error, added as independent errors add. The standardised difference divides
the log difference by the same sum taken at one standard error (a half-width
over the normal quantile of its interval's level): if each study's intervals
described its error between runs, these would spread as a standard normal,
so a spread well above 1 says the intervals are narrower than the answer's
variation from run to run (Kalibera and Jones, "Rigorous benchmarking in
reasonable time", ISMM 2013, on the levels an interval must cover).

The spread says little where intervals rest on a few degrees of freedom (a
t with 2 or fewer has no variance), so the report also gives a figure that
is defined at any: how many pairs agree against how many would, were each
difference normal with the two intervals' own standard errors. A pair's
chance to agree is then 2 Phi(combined / sigma) - 1, its two levels taken
together; the expected count is their sum. And an agreement inside an
interval wider than WIDE says little: such pairs are counted apart, and
marked in the table, so that a wide interval is never read as agreement.

A pure function of the two studies; markdown() prints what it found.
"""

import dataclasses
import math
import statistics
from typing import Dict, List, Optional, Tuple

from heapbench.statistics import student_t
from heapbench.study import design, merge
from heapbench.study.design import CALIBRATION, LADDER, Role, Study

# The cells of the answer's table: node -> class, its three steps and the
# calibration pair, under each setting.
CELL_STEPS = [step for step, _, _ in LADDER[:4]] + [CALIBRATION[0]]
PHASE = "DeleteMax"
# A log half-width beyond which an interval is too wide to agree with
# anything in a way that says something: +-10%.
WIDE = math.log(1.10)


@dataclasses.dataclass
class PairAgreement:
    setting: str
    step: str
    role: str
    a: Optional[Tuple[float, float, float]]  # B/A, low, high; None without an interval
    b: Optional[Tuple[float, float, float]]
    log_difference: Optional[float]  # log(a) - log(b)
    combined: Optional[float]  # root sum of squares of the log half-widths
    standardised: Optional[float]
    agree: bool
    claim: str  # what the two studies' verdicts say together
    identical: bool = False  # identical code in both, so neither timed it
    # The chance the two agree, were each study's error what its interval says.
    expected: Optional[float] = None
    # The wider of the two log half-widths.
    widest: Optional[float] = None

    @property
    def wide(self) -> bool:
        return self.widest is not None and self.widest > WIDE


class NotComparable(ValueError):
    """Two studies whose comparison would say nothing: the same rounds, or
    no pair that both give an interval."""


@dataclasses.dataclass
class Replication:
    pairs: List[PairAgreement]
    cells: List[PairAgreement]  # those of the answer's table, identical code included
    builds: List[str]  # how the two studies' programs differ, setting by setting
    spread: Optional[float]  # the standard deviation of the standardised differences
    # The plan's pairs, and its cells, that A or B lacks: ("A" or "B", "setting: step").
    missing: List[Tuple[str, str]] = dataclasses.field(default_factory=list)
    planned_cells: int = 0
    # Why the comparison covers less than the plan: empty when it is whole.
    partial: List[str] = dataclasses.field(default_factory=list)

    @property
    def timed(self) -> List[PairAgreement]:
        return [pair for pair in self.pairs if pair.a is not None and pair.b is not None]


def _quantile(pair) -> float:
    """The quantile of the level a pair's interval is at, which its own
    ratio records: Student's t with its degrees of freedom, or the normal's."""
    ratio = pair.ratios[PHASE]
    if ratio.df is None:
        return statistics.NormalDist().inv_cdf((1 + ratio.confidence) / 2)
    return student_t.quantile(ratio.confidence, ratio.df)


def _triple(pair) -> Optional[Tuple[float, float, float]]:
    ratio = pair.ratios.get(PHASE) if pair.timed else None
    if ratio is None or not ratio.n or not (ratio.low > 0 and math.isfinite(ratio.high)):
        return None
    return ratio.median, ratio.low, ratio.high


def _called(pair) -> Optional[str]:
    ratio = pair.ratios.get(PHASE) if pair.timed else None
    if ratio is None or not ratio.verdict.is_difference:
        return None
    return "faster" if ratio.high < 1 else "slower"


def _claim(a, b) -> str:
    first, second = _called(a), _called(b)
    if first is None and second is None:
        return "called in neither"
    if first == second:
        return "holds in both (%s)" % first
    if first and second:
        return "opposite: %s in A, %s in B" % (first, second)
    return "called in %s only (%s)" % ("A" if first else "B", first or second)


def _plan(a: Study, b: Study) -> List[Tuple[str, str]]:
    """The (setting, step) of every pair the plan of `a` and `b` has: the
    style study's from its settings, any other the pairs either holds."""
    keys = [(pair.setting, pair.step) for pair in a.pairs + b.pairs]
    if a.settings.get("axis", "style") == design.Axis.STYLE.value and a.settings.get("settings"):
        planned = [(p.setting, p.step)
                   for p in design.plan(a.settings["settings"], a.settings.get("steps"))]
        return planned + [key for key in dict.fromkeys(keys) if key not in planned]
    return list(dict.fromkeys(keys))


def _is_cell(setting: str, step: str) -> bool:
    return step in CELL_STEPS and "->" not in setting


def replicate(a: Study, b: Study) -> Replication:
    """The agreement of `a` and `b`, pair by pair, over their plan;
    NotComparable where the two hold the same rounds (a file and its copy,
    a merge and one of its inputs) or no pair that both give an interval."""
    mine_rounds = dict(merge.rounds_of(a))
    shared = [(pair, mine_rounds[fingerprint]) for fingerprint, pair in merge.rounds_of(b)
              if fingerprint in mine_rounds]
    if shared:
        raise NotComparable(
            "A and B hold the same rounds (%s in both%s): a file and its copy, or a merge and "
            "one of its inputs, are no replication of each other"
            % (shared[0][0], ", and %d more" % (len(shared) - 1) if len(shared) > 1 else ""))
    theirs = {(pair.setting, pair.step): pair for pair in b.pairs}
    found = []
    for mine in a.pairs:
        other = theirs.get((mine.setting, mine.step))
        if other is None:
            continue
        first, second = _triple(mine), _triple(other)
        identical = bool(mine.identical and other.identical and mine.role is not Role.CALIBRATION)
        difference = combined = standardised = expected = widest = None
        agree = identical
        if first and second:
            difference = math.log(first[0]) - math.log(second[0])
            widths = [(math.log(t[2]) - math.log(t[1])) / 2 for t in (first, second)]
            combined = math.hypot(*widths)
            sigma = math.hypot(widths[0] / _quantile(mine), widths[1] / _quantile(other))
            standardised = difference / sigma if sigma > 0 else None
            expected = 2 * statistics.NormalDist().cdf(combined / sigma) - 1 if sigma > 0 \
                else 1.0
            widest = max(widths)
            agree = abs(difference) <= combined
        found.append(PairAgreement(mine.setting, mine.step, mine.role.value, first, second,
                                   difference, combined, standardised, agree,
                                   _claim(mine, other), identical, expected, widest))
    if not any(pair.combined is not None for pair in found):
        raise NotComparable(
            "nothing to compare: no pair has a %s interval in both (A has %s, B %s)" % (
                PHASE, _settings_of(a), _settings_of(b)))
    cells = [pair for pair in found if _is_cell(pair.setting, pair.step)]
    values = [pair.standardised for pair in found if pair.standardised is not None]
    held = {label: {(pair.setting, pair.step) for pair in study.pairs}
            for label, study in (("A", a), ("B", b))}
    plan = _plan(a, b)
    missing = [(label, "%s: %s" % key) for key in plan for label in ("A", "B")
               if key not in held[label]]
    partial = []
    for label, study in (("A", a), ("B", b)):
        lacks = sum(1 for key in plan if key not in held[label])
        if lacks:
            partial.append("%s lacks %d of the plan's %d pairs" % (label, lacks, len(plan)))
        if study.incomplete:
            partial.append("%s is incomplete: %s" % (label, study.incomplete))
    return Replication(pairs=found, cells=cells, builds=_builds(a, b),
                       spread=statistics.stdev(values) if len(values) > 1 else None,
                       missing=missing, planned_cells=sum(1 for key in plan if _is_cell(*key)),
                       partial=partial)


def _settings_of(study: Study) -> str:
    timed = sorted({pair.setting for pair in study.pairs if _triple(pair)})
    return "intervals under %s" % ", ".join(timed) if timed else "no interval"


def _builds(a: Study, b: Study) -> List[str]:
    found = []
    for setting in sorted(set(a.builds) & set(b.builds)):
        mine = a.builds[setting].get("programs") or {}
        theirs = b.builds[setting].get("programs") or {}
        for program in sorted(set(mine) | set(theirs)):
            if mine.get(program) != theirs.get(program):
                found.append("%s %s: sha256 %s in A, %s in B" % (
                    setting, program, (mine.get(program) or "none")[:12],
                    (theirs.get(program) or "none")[:12]))
    for setting in sorted(set(a.builds) ^ set(b.builds)):
        found.append("%s: built in %s only" % (setting, "A" if setting in a.builds else "B"))
    return found


def _cell(triple, identical: bool) -> str:
    # A timed pair may have no interval: too few rounds, or one wider than
    # a results file keeps.
    if triple is None:
        return "identical code" if identical else "no interval"
    return "%.3f [%.3f, %.3f]" % triple


def markdown(replication: Replication, names: Tuple[str, str]) -> str:
    timed = replication.timed
    disagree = [pair for pair in timed if not pair.agree]
    cells = replication.cells
    claims: Dict[str, int] = {}
    for pair in timed:
        if not pair.claim.startswith("called in neither"):
            claims[pair.claim.split(" (")[0]] = claims.get(pair.claim.split(" (")[0], 0) + 1
    out = ["# Replication: %s (A) against %s (B)" % names, "",
           "%s B/A of each pair both studies timed. Two estimates agree when their log "
           "difference is at most the root sum of squares of their intervals' log half-widths."
           % PHASE, "",
           "- pairs that agree: %d of %d%s" % (
               len(timed) - len(disagree), len(timed),
               " (%d of the plan's pairs are missing from A or B)" % len(
                   {name for _, name in replication.missing}) if replication.missing else ""),
           "- cells of the answer's table that agree (identical code agreeing): %d of %d"
           % (sum(1 for pair in cells if pair.agree),
              max(replication.planned_cells, len(cells))),
           "- expected to agree, were each difference normal at its intervals' own levels: "
           "%.1f of %d" % (sum(pair.expected for pair in timed if pair.expected is not None),
                           len(timed)),
           "- agreeing only within an interval wider than ±%.0f%%, which says little: %d"
           % (100 * (math.exp(WIDE) - 1), sum(1 for pair in timed if pair.agree and pair.wide)),
           "- spread of the standardised differences: %s (1 if the intervals held from run "
           "to run; little to go by where intervals rest on a few degrees of freedom)"
           % ("-" if replication.spread is None else "%.2f" % replication.spread),
           "- called differences: %s" % (", ".join("%s %d" % item for item in sorted(claims.items()))
                                          or "none"),
           "- programs: %s" % ("the same binaries" if not replication.builds else
                               "; ".join(replication.builds)), "",
           ]
    if replication.partial:
        out += ["**Partial: %s.** The counts above are over the plan; the pairs missing are "
                "named below." % "; ".join(replication.partial), ""]
    out += ["| setting | pair | A | B | log A/B | ± combined | agree | verdicts |",
           "|---|---|---|---|---|---|---|---|"]
    for pair in replication.pairs:
        out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
            pair.setting, pair.step, _cell(pair.a, pair.identical), _cell(pair.b, pair.identical),
            "-" if pair.log_difference is None else "%+.4f" % pair.log_difference,
            "-" if pair.combined is None else "%.4f" % pair.combined,
            ("yes, but wide" if pair.wide else "yes") if pair.agree else "**no**", pair.claim))
    if replication.missing:
        out += ["", "Not in both: %s." % "; ".join("%s (not in %s)" % (name, label)
                                                   for label, name in replication.missing)]
    return "\n".join(out) + "\n"
