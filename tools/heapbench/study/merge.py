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

Before anything is merged, the files are checked to be parts of one plan,
each part once:

- every file agrees on the plan (MUST_AGREE), and builds each program that
  two files share byte for byte alike;
- no rounds come twice: a comparison is known by its runs, so a shard and a
  copy of it, or a merged study and one of its own shards, are refused
  whatever their names;
- a merged study remembers the files it was made of (its "inputs", a merge
  of merges flattened to the files first measured), so that what it lacks
  can be said: a shard of the plan that none of them is, and every mark of
  an input that was stopped or still in progress.
"""

import copy
import datetime
import hashlib
import json
from typing import Dict, List, Sequence, Tuple

from heapbench.records import run_columns
from heapbench.study import correction, design
from heapbench.study.design import PairResult, Study

# What every file merged must agree on: the plan and how it was judged.
MUST_AGREE = ("axis", "settings", "setups", "rounds", "margin_percent", "resolution", "counts",
              "steps")


class MergeError(ValueError):
    """Files that cannot be one study."""


def _key(pair: PairResult) -> Tuple[str, str]:
    return pair.setting, pair.step


def inputs_of(study: Study, name: str) -> List[dict]:
    """The files first measured that `study` (read from `name`) is made of:
    itself, or what a merge records it was made of."""
    recorded = study.settings.get("inputs")
    if recorded:
        return [dict(item) for item in recorded]
    return [{"name": name, "shard": study.settings.get("shard"),
             "incomplete": study.incomplete, "created": study.created}]


def lacking(inputs: Sequence[dict]) -> List[str]:
    """What a study made of `inputs` lacks: the marks of the inputs that
    were stopped or still running, and the shards of a sharded plan that
    no input is."""
    why = ["%s: %s" % (item["name"], item["incomplete"]) for item in inputs
           if item.get("incomplete")]
    present: Dict[int, set] = {}  # shard count -> the shards of it there
    for item in inputs:
        shard = design.parse_shard(item.get("shard"))
        if shard:
            present.setdefault(shard[1], set()).add(shard[0])
    for n, held in sorted(present.items()):
        missing = sorted(set(range(1, n + 1)) - held)
        if missing:
            why.append("lacks shard%s %s of %d" % ("s" if len(missing) > 1 else "",
                                                   ", ".join(map(str, missing)), n))
    return why


def _check_plan(studies: Sequence[Study], names: Sequence[str]) -> None:
    first = studies[0]
    for study, name in zip(studies, names):
        if study.schema != design.SCHEMA:
            raise MergeError("%s: schema %s; only %s can be merged"
                             % (name, study.schema, design.SCHEMA))
        for key in MUST_AGREE:
            if study.settings.get(key) != first.settings.get(key):
                raise MergeError("%s: settings.%s is %r, but %r in %s: not one plan"
                                 % (name, key, study.settings.get(key),
                                    first.settings.get(key), names[0]))
    counts: Dict[int, str] = {}
    for study, name in zip(studies, names):
        for item in inputs_of(study, name):
            shard = design.parse_shard(item.get("shard"))
            if shard:
                counts.setdefault(shard[1], item["name"])
    if len(counts) > 1:
        (n, one), (m, other) = sorted(counts.items())[:2]
        raise MergeError("%s is a shard of %d and %s a shard of %d: the shards of one "
                         "study share their count" % (one, n, other, m))


def fingerprint(document: dict) -> str:
    """A comparison's identity: its runs, which no other measurement repeats,
    as records whichever form a file kept them in."""
    runs = document.get("runs")
    return hashlib.sha256(json.dumps(run_columns.records(runs) if runs is not None else None,
                                     sort_keys=True).encode()).hexdigest()


def rounds_of(study: Study) -> List[Tuple[str, str]]:
    """[(fingerprint, "setting: step")] of every block of rounds `study`
    holds: what tells two files that hold the same measurement apart from
    two that measured alike, whatever their names."""
    return [(fingerprint(document), "%s: %s" % (pair.setting, pair.step))
            for pair in study.pairs
            for document in ([pair.document] if pair.document else []) +
            [other["document"] for other in pair.other_machines]]


def _check_once(studies: Sequence[Study], names: Sequence[str]) -> None:
    seen: Dict[str, Tuple[int, str]] = {}
    for index, (study, name) in enumerate(zip(studies, names)):
        for fingerprint, pair in rounds_of(study):
            where = (index, "%s (%s)" % (name, pair))
            found = seen.setdefault(fingerprint, where)
            if found != where:
                raise MergeError(
                    "%s holds the same rounds as %s: a file given twice, or a merged "
                    "study with one of its own inputs" % (where[1], found[1]))


def _builds(studies: Sequence[Study], names: Sequence[str]) -> Dict[str, dict]:
    """Every file's build records, one a setting: the programs of a setting
    that two files record must be the same binaries, or their rounds are no
    blocks of one pair; a record that differs otherwise (another checkout's
    paths in the commands) is kept beside the first, under "elsewhere"."""
    builds: Dict[str, dict] = {}
    origin: Dict[str, str] = {}
    for study, name in zip(studies, names):
        for setting, record in study.builds.items():
            kept = builds.get(setting)
            if kept is None:
                builds[setting] = copy.deepcopy(record)
                origin[setting] = name
                continue
            for program, digest in (record.get("programs") or {}).items():
                theirs = (kept.get("programs") or {}).get(program)
                if digest and theirs and digest != theirs:
                    raise MergeError("%s built %s %s as another binary than %s did (sha256 %s "
                                     "against %s): not the same programs"
                                     % (name, setting, program, origin[setting],
                                        digest[:12], theirs[:12]))
            plain = {key: value for key, value in kept.items() if key != "elsewhere"}
            elsewhere = kept.setdefault("elsewhere", [])
            theirs_too = [{key: value for key, value in record.items() if key != "elsewhere"}]
            for other in theirs_too + list(record.get("elsewhere") or []):
                if other != plain and other not in elsewhere:
                    elsewhere.append(other)
            if not elsewhere:
                del kept["elsewhere"]
    return builds


def merge(studies: Sequence[Study], names: Sequence[str]) -> Study:
    """One study of `studies` (read from the files `names`), its verdicts
    corrected across all of its pairs; MergeError when they are not parts of
    one plan, each once."""
    if not studies:
        raise MergeError("no studies to merge")
    _check_plan(studies, names)
    _check_once(studies, names)
    builds = _builds(studies, names)
    first = studies[0]
    merged: dict = {}
    order: List = []
    for index, study in enumerate(studies):
        for pair in study.pairs:
            pair = copy.deepcopy(pair)
            if pair.machine is None:
                pair.machine = design.pair_machine(study.machine)
            # Where each block comes from, should the merge be written
            # referring to its inputs.
            pair.blocks = [{"input": index, "block": j}
                           for j in range(1 + len(pair.other_machines))] if pair.timed else None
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
                kept.blocks += pair.blocks
    inputs = [item for study, name in zip(studies, names) for item in inputs_of(study, name)]
    # Sources are the caller's to name (saving.save_merged): the inputs' own
    # are theirs, not this merge's.
    settings = dict(first.settings, shard=None, merged=list(names), inputs=inputs,
                    cpus=sorted({cpu for s in studies for cpu in s.settings.get("cpus", [])}))
    settings.pop("sources", None)
    plan = {}
    names_of_settings = first.settings.get("settings") or []
    if first.settings.get("axis", "style") == design.Axis.STYLE.value:
        plan = {(p.setting, p.step): i
                for i, p in enumerate(design.plan(names_of_settings,
                                                  first.settings.get("steps")))}
    seen = {key: i for i, key in enumerate(order)}
    order.sort(key=lambda key: (plan.get(key, len(plan)), seen[key]))
    result = Study(
        created=datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        machine=first.machine, settings=settings, pairs=[merged[key] for key in order],
        seconds=max(s.seconds for s in studies), builds=builds,
        incomplete="; ".join(lacking(inputs)) or None)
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
