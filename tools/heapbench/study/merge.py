"""Studies run apart, made one: the shards of a study that several machines
(or the workers of a cluster) ran at once, or the same study run on two
machines.

Each shard is a whole results file of its own, its pairs recording the
machine that measured them. Merging keeps every pair once; a pair that more
than one file measured keeps each machine's rounds as a block of its own
(heapbench.statistics.blocks), never pooled as one sample. The verdicts are then
corrected across the merged study as across one run (study.correct), so a
study split into shards, each pair measured on one machine, gives exactly
the verdicts of the same runs analysed unsharded.
"""

import copy
import datetime
from typing import List, Sequence

from heapbench.study import correction, design, timing
from heapbench.study.design import PairResult, Study

# What every file merged must agree on: the plan and how it was judged.
MUST_AGREE = ("axis", "margin_percent", "resolution", "counts")


class MergeError(ValueError):
    """Files that cannot be one study."""


def _key(pair: PairResult):
    return pair.setting, pair.step


def merge(studies: Sequence[Study], names: Sequence[str]) -> Study:
    """One study of `studies` (read from the files `names`), its verdicts
    corrected across all of its pairs."""
    if not studies:
        raise MergeError("no studies to merge")
    first = studies[0]
    for study, name in zip(studies, names):
        if study.schema != design.SCHEMA:
            raise MergeError("%s: schema %s; only %s can be merged"
                             % (name, study.schema, design.SCHEMA))
        for key in MUST_AGREE:
            if study.settings.get(key) != first.settings.get(key):
                raise MergeError("%s: settings.%s is %r, but %r in %s"
                                 % (name, key, study.settings.get(key),
                                    first.settings.get(key), names[0]))
    merged: dict = {}
    order: List = []
    for study in studies:
        for pair in study.pairs:
            pair = copy.deepcopy(pair)
            if pair.machine is None:
                pair.machine = timing.pair_machine(study.machine)
            key = _key(pair)
            if key not in merged:
                merged[key] = pair
                order.append(key)
                continue
            kept = merged[key]
            if pair.timed and not kept.timed:
                merged[key] = pair  # the identical-code entry gives way to a measured one
            elif pair.timed:
                kept.other_machines.append({"machine": pair.machine,
                                            "document": pair.document})
                kept.other_machines += pair.other_machines
    settings = dict(first.settings, shard=None, merged=list(names),
                    cpus=sorted({cpu for s in studies for cpu in s.settings.get("cpus", [])}))
    plan = {}
    names_of_settings = first.settings.get("settings") or []
    if first.settings.get("axis", "style") == design.Axis.STYLE.value:
        plan = {(p.setting, p.step): i
                for i, p in enumerate(design.plan(names_of_settings))}
    seen = {key: i for i, key in enumerate(order)}
    order.sort(key=lambda key: (plan.get(key, len(plan)), seen[key]))
    builds: dict = {}
    for study in studies:
        for setting, record in study.builds.items():
            builds.setdefault(setting, record)
    incomplete = [("%s: %s" % (name, s.incomplete)) for s, name in zip(studies, names)
                  if s.incomplete]
    result = Study(
        created=datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        machine=first.machine, settings=settings, pairs=[merged[key] for key in order],
        seconds=max(s.seconds for s in studies), builds=builds,
        incomplete="; ".join(incomplete) or None)
    correction.correct(result)
    return result


def machines(study: Study) -> List[dict]:
    """Every machine that measured a pair of `study`, once each."""
    found: List[dict] = []
    for pair in study.pairs:
        for machine in [pair.machine] + [o["machine"] for o in pair.other_machines]:
            if machine and machine not in found:
                found.append(machine)
    return found
