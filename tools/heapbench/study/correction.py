"""The study's error control: every timed pair's ratios and p-values from its
runs, corrected together across the whole study (Benjamini-Hochberg over
the sequential p-values, heapbench.statistics.false_discovery), a pair
measured on several machines read with the machines as blocks
(heapbench.statistics.blocks). A pure function of the recorded runs."""

import json
import math

from heapbench.output import export
from heapbench.records.vocabulary import Verdict
from heapbench.statistics import blocks, false_discovery, sequential, stats
from heapbench.study.design import PHASES


def pair_looks(pair):
    """[(share, {phase: log ratios})] of a timed pair's looks. A pair
    measured on several machines has the machines as blocks: its looks are
    the planned looks that every machine reached, each of the first rounds
    of every machine's (heapbench.statistics.blocks), then one of all their rounds at
    the next planned look's share; with the same spending on all, each
    share is spent once, and the union bound holds as for one machine."""
    documents = [export.from_data(pair.document)] + [
        export.from_data(other["document"]) for other in pair.other_machines]
    per_machine = [stats.looks(d.runs, d.settings.sequential, d.settings.spending)
                   for d in documents]
    if len(documents) == 1:
        return per_machine[0]
    if len({json.dumps(d.settings.spending) for d in documents}) > 1 or \
            any(not d.settings.sequential for d in documents):
        raise ValueError("%s, %s: measured on several machines with other designs"
                         % (pair.setting, pair.step))
    common = min(sum(1 for look in sequential.planned_looks()
                     if look <= len(stats.paired_rounds(d.runs))) for d in documents)
    found = [(per_machine[0][j][0],
              {phase: blocks.Blocked(looks[j][1][phase] for looks in per_machine)
               for phase in PHASES})
             for j in range(common)]
    if any(len(looks) > common for looks in per_machine):
        # The last look, of every machine's rounds: it spends the share of
        # the next planned look, which no look of the blocks together has.
        shares = documents[0].settings.spending or sequential.SPENDING
        found.append((shares[common], {phase: blocks.Blocked(looks[-1][1][phase]
                                                             for looks in per_machine)
                                       for phase in PHASES}))
    return found


def correct(study, q=false_discovery.Q):
    """Sets every timed pair's ratios and p-values from its runs, with the
    error control of the whole study (heapbench.statistics.false_discovery): one
    hypothesis per phase of each timed pair, calibration pairs included, so
    that a difference the instrument makes up is counted as the false
    discovery it is. A pure function of the recorded runs."""
    hypotheses = []  # (pair, phase, looks)
    for pair in study.pairs:
        if not pair.timed:
            continue
        looks = pair_looks(pair)
        for phase in PHASES:
            phase_looks = [(share, logs[phase]) for share, logs in looks]
            hypotheses.append((pair, phase, phase_looks))
    p_values = [false_discovery.sequential_p(looks) for _, _, looks in hypotheses]
    called, alpha = false_discovery.study_levels(p_values, q)
    for i, ((pair, phase, looks), p) in enumerate(zip(hypotheses, p_values)):
        estimate, low, high = false_discovery.interval(looks, alpha)
        n = blocks.size(looks[-1][1]) if looks else 0
        if i not in called:
            word = Verdict.INCONCLUSIVE
        else:
            word = Verdict.FASTER if high < 0 else Verdict.SLOWER
        pair.p_values[phase] = p
        pair.ratios[phase] = stats.Ratio(
            n=n, zero_times_excluded=0, median=math.exp(estimate) if n else math.nan,
            low=math.exp(low), high=math.exp(high), coverage=1 - alpha, verdict=word,
            more_rounds=None, confidence=1 - alpha)
    study.error_control = {"method": "Benjamini-Hochberg", "false_discovery_rate": q,
                           "hypotheses": len(hypotheses), "called": len(called),
                           "interval_confidence": 1 - alpha}
    return study
