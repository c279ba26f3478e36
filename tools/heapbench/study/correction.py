"""The study's error control: every timed pair's ratios and p-values from its
runs, corrected together across the whole study (Benjamini-Hochberg over
the sequential p-values, heapbench.statistics.false_discovery), a pair
measured on several machines read with the machines as blocks
(heapbench.statistics.blocks). A pure function of the recorded runs."""

import json
import math

from heapbench.output import export
from heapbench.records import ranges
from heapbench.records.vocabulary import Verdict
from heapbench.statistics import (blocks, disturbance, false_discovery, preemption,
                                  sequential, stats)
from heapbench.study.design import PHASES


def documents_of(pair):
    """The comparison documents of a timed pair: its own run's, then each
    other run's or machine's."""
    return [export.document_of(pair.document)] + [
        export.document_of(other["document"]) for other in pair.other_machines]


def preemption_slopes(documents_by_pair):
    """{phase: preemption.Slope} pooled over the rounds of every run of the
    timed pairs, each pair's documents (documents_of) given, the rounds the
    disturbance rule drops left out."""
    comparisons = []
    for documents in documents_by_pair:
        for document in documents:
            rounds = stats.paired_rounds(document.runs)
            dropped = set(disturbance.judge(rounds).disturbed_rounds)
            comparisons.append([r for r in rounds if r[0].round not in dropped])
    return {phase: preemption.slope(comparisons, phase) for phase in PHASES}


def boots_of(pair):
    """The boot each of the pair's documents (documents_of) ran on, None
    where it recorded none."""
    return [(machine or {}).get("boot_id") for machine in
            [pair.machine] + [other.get("machine") for other in pair.other_machines]]


def _by_boot(runs, boots):
    """The runs' blocks, nested in blocks of the boot they ran on where
    some boot ran several of them and there are several boots: runs of one
    boot share what a boot sets (where the host put the guest, what else it
    runs), runs of two boots need not. A run that recorded no boot is a
    boot of its own: it is not known to share one, and read as sharing
    none, the boots' level can only be overstated by it."""
    boots = [("unrecorded", i) if boot is None else boot for i, boot in enumerate(boots)]
    order = list(dict.fromkeys(boots))
    if len(order) < 2 or len(order) == len(boots):
        return blocks.Blocked(runs)
    return blocks.Blocked(blocks.Blocked(run for run, boot in zip(runs, boots) if boot == b)
                          for b in order)


def pair_looks(pair, by_looks=True, slopes=None, by_boot=True, documents=None):
    """[(share, {phase: Blocked log ratios})] of a timed pair's looks, each
    look's rounds in blocks of their stages (stats.staged_looks). A pair
    measured in several runs or on several machines has each run's stages
    as blocks within a block of the run: its looks are the planned looks
    that every run reached, then one of all their rounds at the next planned
    look's share; with the same spending on all, each share is spent once,
    and the union bound holds as for one run. `by_looks`: the study shared
    its time in stages from look to look, which files that recorded no
    stages read their stages by. `slopes`: each phase's rounds read at
    equal preemption (preemption_slopes). `by_boot`: runs of several boots
    are nested in blocks of their boot (_by_boot). `documents`: the pair's
    documents_of, where the caller has read them already."""
    documents = documents if documents is not None else documents_of(pair)
    boots = boots_of(pair) if by_boot else [None] * len(documents)
    per_run = [stats.staged_looks(d.runs, d.settings.sequential, d.settings.spending, by_looks,
                                  slopes)
               for d in documents]
    if len(documents) == 1:
        return per_run[0]
    if len({json.dumps(d.settings.spending) for d in documents}) > 1 or \
            any(not d.settings.sequential for d in documents):
        raise ValueError("%s, %s: measured on several machines with other designs"
                         % (pair.setting, pair.step))
    common = min(sum(1 for look in sequential.planned_looks()
                     if look <= len(stats.paired_rounds(d.runs))) for d in documents)
    found = [(per_run[0][j][0],
              {phase: _by_boot([looks[j][1][phase] for looks in per_run], boots)
               for phase in PHASES})
             for j in range(common)]
    if any(len(looks) > common for looks in per_run):
        # The last look, of every run's rounds: it spends the share of the
        # next planned look, which no look of the runs together has.
        shares = documents[0].settings.spending or sequential.SPENDING
        found.append((shares[common], {phase: _by_boot([looks[-1][1][phase]
                                                        for looks in per_run], boots)
                                       for phase in PHASES}))
    return found


def study_looks(study):
    """(timed pairs, each one's pair_looks, the preemption slopes): every
    timed pair of `study` read as its error control reads it, at equal
    preemption, its stages by its looks where the study shared its time."""
    timed = [pair for pair in study.pairs if pair.timed]
    # Studies that gave each pair a budget of its own measured it in one go.
    by_looks = bool(study.settings.get("allocation"))
    # Each pair's documents are read once: the slopes and the looks read
    # the same rounds.
    documents = [documents_of(pair) for pair in timed]
    slopes = preemption_slopes(documents)
    looks_by_pair = [pair_looks(pair, by_looks, slopes, documents=read)
                     for pair, read in zip(timed, documents)]
    return timed, looks_by_pair, slopes


def pooled_levels(looks_by_pair, phase):
    """(between stages, between runs[, between boots]) of `phase`, each a
    blocks.Level (tau^2 and its degrees of freedom), pooled over the pairs' last looks (heapbench.statistics.blocks.
    pooled_excess): the machine's levels of variance, under every pair's
    interval; the boots' where runs are nested in them."""
    samples = [looks[-1][1][phase] for looks in looks_by_pair if looks]
    stages = blocks.pooled_level(samples, 0)
    runs = blocks.pooled_level(samples, 1, (stages,))
    if not any(blocks.depth(sample) >= 3 for sample in samples):
        return stages, runs
    return stages, runs, blocks.pooled_level(samples, 2, (stages, runs))


def carried_levels(study):
    """{phase: (pooled Carried, {(setting, step): the pair's Carried})}: the
    run level a study of several runs measured (a merge), to carry into the
    intervals of a study of one run (blocks.carried_levels). Empty for a
    study whose pairs have one run each. Where the merge's runs are nested
    in their boots, a next run is on a boot of its own: it carries the
    boots' level and the runs' within a boot (blocks.boot_carried_levels)."""
    timed, looks_by_pair, _ = study_looks(study)
    found = {}
    for phase in PHASES:
        samples = [(pair, looks[-1][1][phase]) for pair, looks in zip(timed, looks_by_pair)
                   if looks and blocks.depth(looks[-1][1][phase]) >= 2]
        if not samples:
            continue
        levels = pooled_levels(looks_by_pair, phase)
        read = blocks.boot_carried_levels if len(levels) > 2 else blocks.carried_levels
        pooled, own = read([sample for _, sample in samples], levels[:len(levels) - 1])
        found[phase] = (pooled, {(pair.setting, pair.step): level
                                 for (pair, _), level in zip(samples, own)})
    return found


def _carried(carried, pair, phase, looks):
    """The level to carry into one pair's phase: none for a pair of several
    runs, which measures its own; the pair's own where the merge had it,
    else the merge's pooled level."""
    if not carried or phase not in carried or not looks or \
            blocks.depth(looks[-1][1][phase]) >= 2:
        return None
    pooled, own = carried[phase]
    return own.get((pair.setting, pair.step), pooled)


def _sds(levels, index):
    """{phase: the sd of the level at `index`} of pooled_levels by phase."""
    return {phase.value: math.sqrt(blocks.level_at(levels[phase], index).tau2)
            for phase in PHASES}


def correct(study, q=false_discovery.Q, carried=None):
    """Sets every timed pair's ratios and p-values from its runs, with the
    error control of the whole study (heapbench.statistics.false_discovery): one
    hypothesis per phase of each timed pair, calibration pairs included, so
    that a difference the instrument makes up is counted as the false
    discovery it is. Each pair's rounds are blocks of stages (and runs),
    with the levels' variance pooled over the study's pairs, each round
    read at equal preemption of its two runs (heapbench.statistics.
    preemption, the slope pooled over the study's rounds), and `carried`
    (carried_levels of a merge) the run level a pair of one run cannot
    measure. A pure function of the recorded runs."""
    timed, looks_by_pair, slopes = study_looks(study)
    levels = {phase: pooled_levels(looks_by_pair, phase) for phase in PHASES}
    hypotheses = []  # (pair, phase, looks, the level carried)
    for pair, looks in zip(timed, looks_by_pair):
        for phase in PHASES:
            phase_looks = [(share, logs[phase]) for share, logs in looks]
            hypotheses.append((pair, phase, phase_looks, _carried(carried, pair, phase, looks)))
    p_values = [false_discovery.sequential_p(looks, levels[phase], level)
                for _, phase, looks, level in hypotheses]
    called, alpha = false_discovery.study_levels(p_values, q)
    for i, ((pair, phase, looks, carry), p) in enumerate(zip(hypotheses, p_values)):
        estimate, low, high = false_discovery.interval(looks, alpha, levels[phase], carry)
        df = blocks.degrees_of_freedom(looks[-1][1], levels[phase], carry) if looks else None
        n = blocks.size(looks[-1][1]) if looks else 0
        # The interval is its last look's, at 1 - alpha * that look's share:
        # the level it is at, which a reader of its width needs (the study's
        # 1 - alpha holds for the pair over all the looks it could have
        # stopped at, by the union bound).
        level = 1 - alpha * (looks[-1][0] if looks else 1.0)
        if i not in called:
            word = Verdict.INCONCLUSIVE
        else:
            word = Verdict.FASTER if high < 0 else Verdict.SLOWER
        pair.p_values[phase] = p
        pair.ratios[phase] = stats.Ratio(
            n=n, zero_times_excluded=0, median=math.exp(estimate) if n else math.nan,
            low=ranges.ratio_end(low), high=ranges.ratio_end(high), coverage=level, verdict=word,
            more_rounds=None, confidence=level, df=df)
    study.error_control = {"method": "Benjamini-Hochberg", "false_discovery_rate": q,
                           "hypotheses": len(hypotheses), "called": len(called),
                           "interval_confidence": 1 - alpha,
                           "blocks": "stages, runs and boots as random effects, each pair's "
                                     "level partially pooled (a half-Cauchy prior scaled by "
                                     "the pool, DerSimonian-Laird), t intervals",
                           "between_stages_sd": _sds(levels, 0),
                           "between_runs_sd": _sds(levels, 1),
                           "levels_df": {phase.value: [level.df if math.isfinite(level.df)
                                                       else None for level in levels[phase]]
                                         for phase in PHASES}}
    if all(len(levels[phase]) > 2 for phase in PHASES):
        study.error_control["between_boots_sd"] = _sds(levels, 2)
    study.error_control["preemption"] = {
        phase.value: {"per_switch": found.per_switch, "se": found.se, "rounds": found.rounds}
        for phase, found in slopes.items() if found.measured}
    if carried:
        study.error_control["carried_run_sd"] = {
            phase.value: math.sqrt(carried[phase][0].tau2) for phase in PHASES
            if phase in carried}
    return study
