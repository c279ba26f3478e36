"""The study's results file: a Study as JSON, and the reader that checks every
field of one (heap-study/1, /2 and /3), each pair's runner document by the
runner's own reader.

A file of /3 keeps each pair's runs as columns (heapbench.records.run_columns),
as JSON text made for git (heapbench.records.json_text). A merged study
written by --merge refers to the files it was merged from (settings.sources:
each one's path from the merged file's folder, and its SHA-256, of a
study in progress with its journal) and keeps
only what is its own: each pair's blocks name the input and the block there
that its rounds are in. Reading it reads those files from beside it (read),
and refuses, naming it, one that is missing, changed or not a regular file.

A study that is running keeps its file as the comparison does
(heapbench.records.journal): written whole at its first stage, and each
stage after it appended to the journal beside it (journal_header,
journal_entry), so that a save takes time independent of the stages saved
before it. Reading a file that is still in progress replays the journal
onto it: every planned pair from the journal's first line, then each
stage's document, its runs added to the ones before.
"""

import dataclasses
import hashlib
import math
import os
from typing import NamedTuple

from heapbench.output import export
from heapbench.records import journal, json_text, ranges, run_columns
from heapbench.records.model import COUNT_FIELDS
from heapbench.records.vocabulary import Verdict, VERDICTS
from heapbench.statistics import stats
from heapbench.study.design import (IN_PROGRESS, kept_untimed, LADDER, pair_blocks,
                                    PairResult, parse_shard, PHASES, Role, SCHEMA, SCHEMAS,
                                    Study)

# A merge of merges of merges...: deeper than this, a file is taken for a
# hostile one rather than followed.
MAX_MERGE_DEPTH = 8


RATIO_NUMBERS = ("median", "low", "high")

# What a study is written to: its JSON, gzip-compressed (heapbench.records.
# files), a tenth of the text in git. A file of plain JSON reads the same.
SUFFIX = ".json.gz"
SUFFIXES = (SUFFIX, ".json")  # what a results file is named by


def stem_of(path):
    """`path` less its results file's suffix: where the study's table and
    figures are written beside it."""
    for suffix in SUFFIXES:
        if path.endswith(suffix):
            return path[:-len(suffix)]
    return path


def from_json(text):
    """A Study from its JSON, every field checked: ValueError (an
    export.ValidationError) names the first that is missing, of the wrong
    type or out of range. A merged study that refers to its inputs is read
    from its file instead (read), which knows where they are."""
    return from_data(export.parse(text))


class Loaded(NamedTuple):
    study: Study
    # Of the file as read; of a study in progress, of the file and then the
    # journal replayed onto it, so that a stage the journal gains later
    # changes it as an edit of the file would.
    sha256: str


def load(path, depth=0):
    """The study saved at `path` and the SHA-256 of what it was read from
    (its text: of a compressed file, uncompressed);
    OSError when it cannot be read, ValueError when it is no study or one
    of the files it refers to cannot be had. A symbolic link is followed:
    the files a merge refers to are found beside the file it names."""
    path = os.path.realpath(path)
    raw = export.read_content(path)
    data = export.parse(export.text_of(raw))
    digest = hashlib.sha256(raw)
    if isinstance(data, dict) and str(data.get("incomplete") or "").startswith(IN_PROGRESS):
        found = journal.entries(path, data.get("created"), digest)
        if found is not None:
            data = with_journal(data, *found)
    study = from_data(data, os.path.dirname(path), depth)
    return Loaded(study, digest.hexdigest())


def journal_header(study, results):
    """The first line of a running study's journal: every planned pair,
    none with its document yet."""
    return {"journal_of": study.created,
            "plan": [export.json_safe(_pair_data(dataclasses.replace(result, document=None),
                                                 False)) for result in results]}


def journal_entry(study, results, index, runs_from):
    """The journal's line for a stage of results[index], whose runs before
    `runs_from` are in earlier lines, and how many runs it now has."""
    document = results[index].document
    runs = run_columns.records(document["runs"])
    return ({"pair": index, "runs_from": runs_from,
             "document": export.json_safe(dict(document, runs=runs[runs_from:])),
             "seconds": study.seconds, "incomplete": study.incomplete}, len(runs))


def with_journal(data, header, lines):
    """A running study's parsed file `data` with the stages of its journal
    (`header`, then `lines`): the planned pairs that have a document, and
    those kept untimed (identical code), in the plan's order."""
    plan = export.Reader(header, "the journal's first line").get("plan", (list,))
    documents = [None] * len(plan)  # each pair's newest document, less its runs
    runs = [[] for _ in plan]
    last = None
    for number, line in enumerate(lines, 2):
        r = export.Reader(line, "the journal's line %d" % number)
        index = r.integer("pair", maximum=len(plan) - 1)
        if r.integer("runs_from") != len(runs[index]):
            raise export.ValidationError(
                "the journal's line %d: runs_from %r, where pair %d has %d runs"
                % (number, line["runs_from"], index, len(runs[index])))
        documents[index] = r.get("document", (dict,))
        runs[index].extend(export.Reader(documents[index], "the journal's line %d.document"
                                         % number).get("runs", (list,)))
        last = line
    pairs = []
    for item, document, its_runs in zip(plan, documents, runs):
        if document is not None:
            pairs.append(dict(item, document=dict(document,
                                                  runs=run_columns.to_columns(its_runs)))
                         if isinstance(item, dict) else item)
        elif isinstance(item, dict) and kept_untimed(item.get("identical"), item.get("role")):
            pairs.append(dict(item, document=None))
    if last is None:
        return dict(data, pairs=pairs)
    left = last.get("incomplete") or "every timed pair done, but the study was not saved whole"
    return dict(data, pairs=pairs, seconds=last.get("seconds"),
                incomplete="%s (read from its journal)" % left)


def read(path):
    """The study saved at `path`, with the runs of the files it refers to."""
    return load(path).study


def _source_studies(settings, folder, depth):
    """The studies of a merged study's settings.sources, read and checked."""
    sources = settings.get("sources")
    if sources is None:
        return None
    if not isinstance(sources, list):
        raise export.ValidationError("settings.sources: expected a list of files")
    found = []
    for i, item in enumerate(sources):
        where = "settings.sources[%d]" % i
        r = export.Reader(item, where)
        path, digest = r.get("path", (str,)), r.get("sha256", (str,))
        if folder is None:
            raise export.ValidationError("%s: a merged study that refers to the files it was "
                                         "merged from is read from its own file" % where)
        if depth >= MAX_MERGE_DEPTH:
            raise export.ValidationError("%s: merges of merges nested more than %d deep"
                                         % (where, MAX_MERGE_DEPTH))
        full = os.path.join(folder, path)
        try:
            loaded = load(full, depth + 1)
        except OSError as error:
            raise export.ValidationError("%s: %s, which the merge was made from, cannot be read: "
                                         "%s" % (where, full, error.strerror or error)) from None
        except ValueError as error:
            raise export.ValidationError("%s: %s: %s" % (where, full, error)) from None
        if loaded.sha256 != digest:
            raise export.ValidationError(
                "%s: %s has changed since the merge (its SHA-256 is %s, the merge recorded "
                "%s): merge its inputs again" % (where, full, loaded.sha256[:12], digest[:12]))
        found.append(loaded.study)
    return found


def _ratio(data, where):
    r = export.Reader(data, where)
    # null stands for what JSON has no number for: no interval's ends.
    numbers = {key: r.number(key, optional=True, maximum=ranges.MAX_RATIO)
               for key in RATIO_NUMBERS}
    numbers = {key: math.nan if value is None else value for key, value in numbers.items()}
    verdict = r.get("verdict", (str,))
    if verdict not in VERDICTS:
        raise export.ValidationError("%s.verdict: %r, not one of %s"
                                     % (where, verdict, ", ".join(VERDICTS)))
    verdict = Verdict(verdict)
    return stats.Ratio(n=r.integer("n"), zero_times_excluded=r.integer("zero_times_excluded"),
                       coverage=r.number("coverage", maximum=1.0), verdict=verdict,
                       more_rounds=r.integer("more_rounds", optional=True),
                       confidence=r.number("confidence", optional=True, maximum=1.0,
                                           default=stats.CONFIDENCE),
                       decided_after=r.integer("decided_after", optional=True), **numbers)


def _phases(data, where):
    """{phase: value} of an object whose keys must be phases."""
    export.Reader(data, where)
    for phase in data:
        if phase not in PHASES:
            raise export.ValidationError("%s: %r is not a phase (%s)"
                                         % (where, phase, ", ".join(PHASES)))
    return data


COUNT_KEYS = tuple(key for key, _ in COUNT_FIELDS)


def _counts(data, where):
    """{phase: {measure: exact B/A, or null where A counted none}}, checked."""
    for phase, measures in _phases(data, where).items():
        r = export.Reader(measures, "%s.%s" % (where, phase))
        for key in measures:
            if key not in COUNT_KEYS:
                raise export.ValidationError("%s.%s: %r is not a count (%s)"
                                             % (where, phase, key, ", ".join(COUNT_KEYS)))
            r.number(key, optional=True, maximum=ranges.MAX_INTEGER)
    return data


def _machine(data, where="machine"):
    r = export.Reader(data, where)
    r.get("cpu_model", (str,))
    r.integer("cores", optional=True, minimum=1)
    r.get("host", (str,), optional=True)
    for key in ("boot_id", "microcode", "kernel", "cpu_family", "cpu_model_number",
                "cpu_stepping", "damon", "transparent_hugepage"):
        r.get(key, (str,), optional=True)
    caches = r.get("caches", (list,), optional=True, default=[])
    if not all(isinstance(cache, str) for cache in caches):
        raise export.ValidationError("%s.caches: expected a list of caches as text" % where)
    return data


def _document(data, where, schema):
    """A pair's runner document, checked by the runner's own reader. A /3
    file's runs stay columns, as the file keeps them: a study holds some
    220,000 runs, which as records would take more than twice the memory."""
    if schema == SCHEMA:
        runs = export.Reader(data, where).get("runs", (dict,))
        data = dict(data, runs=run_columns.shared(runs))
        export.remember(data, export.from_data(data, where + ".runs"))
        return data
    export.document_of(data)
    return data


def _other_machines(data, where, schema):
    found = []
    for i, item in enumerate(data):
        r = export.Reader(item, "%s[%d]" % (where, i))
        machine = _machine(r.get("machine", (dict,)), "%s[%d].machine" % (where, i))
        found.append({"machine": machine, "document": _document(
            r.get("document", (dict,)), "%s[%d].document" % (where, i), schema)})
    return found


def _blocks(data, where, setting, step, sources):
    """[(machine, document)] of a merged pair's blocks, from its inputs."""
    if sources is None:
        raise export.ValidationError("%s: blocks, but no settings.sources to find them in"
                                     % where)
    found = []
    for i, item in enumerate(data):
        r = export.Reader(item, "%s[%d]" % (where, i))
        source, block = r.integer("input"), r.integer("block")
        if source >= len(sources):
            raise export.ValidationError("%s[%d].input: %d, but settings.sources has %d files"
                                         % (where, i, source, len(sources)))
        theirs = [pair for pair in sources[source].pairs
                  if (pair.setting, pair.step) == (setting, step) and pair.timed]
        held = pair_blocks(theirs[0], sources[source].machine) if theirs else []
        if block >= len(held):
            raise export.ValidationError("%s[%d]: settings.sources[%d] holds %d blocks of %s: %s, "
                                         "not a block %d" % (where, i, source, len(held), setting,
                                                             step, block))
        found.append(held[block])
    return found


def _pair(data, index, schema, sources):
    where = "pairs[%d]" % index
    r = export.Reader(data, where)
    role = r.get("role", (str,), optional=True, default=Role.LADDER.value)
    if role not in [each.value for each in Role]:
        raise export.ValidationError("%s.role: %r, not one of %s"
                                     % (where, role, ", ".join(each.value for each in Role)))
    ratios = _phases(r.get("ratios", (dict,)), where + ".ratios")
    p_values = _phases(r.get("p_values", (dict,), optional=True, default={}),
                       where + ".p_values")
    p = export.Reader(p_values, where + ".p_values")
    setting, step = r.get("setting", (str,)), r.get("step", (str,))
    document = r.get("document", (dict,), optional=schema != SCHEMAS[0])
    if document:
        document = _document(document, where + ".document", schema)
    machine = _machine(r.get("machine", (dict,)), where + ".machine") \
        if data.get("machine") is not None else None
    others = _other_machines(r.get("other_machines", (list,), optional=True, default=[]),
                             where + ".other_machines", schema)
    blocks = r.get("blocks", (list,), optional=True)
    if blocks is not None:
        if document or others:
            raise export.ValidationError("%s: both blocks and runs of its own" % where)
        held = _blocks(blocks, where + ".blocks", setting, step, sources)
        if held:
            (machine, document), others = held[0], [{"machine": m, "document": d}
                                                    for m, d in held[1:]]
        blocks = [{"input": item["input"], "block": item["block"]} for item in blocks]
    return PairResult(setting=setting, step=step,
                      a=r.get("a", (str,)), b=r.get("b", (str,)),
                      ratios={phase: _ratio(value, "%s.ratios.%s" % (where, phase))
                              for phase, value in ratios.items()},
                      counts=_counts(r.get("counts", (dict,), optional=True, default={}),
                                     where + ".counts") or None,
                      document=document or None,
                      identical=r.get("identical", (str,), optional=True), role=Role(role),
                      p_values={phase: p.number(phase, maximum=1.0) for phase in p_values},
                      machine=machine, other_machines=others, blocks=blocks)


def _shard(text, where):
    """A shard's "K/N", checked (design.parse_shard)."""
    try:
        parse_shard(text)
    except ValueError as error:
        raise export.ValidationError("%s: %s" % (where, error)) from None


def from_data(data, folder=None, depth=0):
    """A Study from a results file's parsed JSON; `folder` is where the file
    is, which the inputs of a merged study are found from."""
    top = export.Reader(data, "")
    schema = top.get("schema", (str,))
    if schema not in SCHEMAS:
        raise export.ValidationError("schema: %r, not one of %s" % (schema, ", ".join(SCHEMAS)))
    settings = top.get("settings", (dict,))
    s = export.Reader(settings, "settings")
    names = s.get("settings", (list,))
    if not names or not all(isinstance(name, str) for name in names):
        raise export.ValidationError("settings.settings: expected a list of preset names")
    s.number("margin_percent", maximum=100.0)
    s.integer("rounds", optional=True)
    s.number("budget_seconds", optional=True)
    if s.get("allocation", (str,), optional=True):
        s.number("minutes")
    s.integer("stage_rounds", optional=True, minimum=1)
    s.get("probe", (str,), optional=True)
    steps = s.get("steps", (list,), optional=True)
    known = {step for step, _, _ in LADDER}
    if steps is not None and not (steps and all(step in known for step in steps)):
        raise export.ValidationError("settings.steps: expected steps of the ladder")
    for key in ("cpus", "driver_cpus"):
        cpus = s.get(key, (list,), optional=True, default=[])
        if not all(isinstance(cpu, int) and not isinstance(cpu, bool) and cpu >= 0
                   for cpu in cpus):
            raise export.ValidationError("settings.%s: expected a list of CPU numbers" % key)
    _shard(s.get("shard", (str,), optional=True), "settings.shard")
    inputs = s.get("inputs", (list,), optional=True)
    if inputs == []:
        # A merge names at least the one file it was made of; a study that
        # names none would drop out of every merge made of it, its marks
        # (stopped, in progress) with it.
        raise export.ValidationError("settings.inputs: empty, where a merge names the files "
                                     "it was made of")
    for i, item in enumerate(inputs or []):
        where = "settings.inputs[%d]" % i
        r = export.Reader(item, where)
        r.get("name", (str,))
        _shard(r.get("shard", (str,), optional=True), where + ".shard")
        r.get("incomplete", (str,), optional=True)
        r.get("created", (str,), optional=True)
    sources = _source_studies(settings, folder, depth)
    return Study(created=top.get("created", (str,)),
                 machine=_machine(top.get("machine", (dict,))), settings=settings,
                 pairs=[_pair(item, i, schema, sources)
                        for i, item in enumerate(top.get("pairs", (list,)))],
                 seconds=top.number("seconds"), builds=top.get("builds", (dict,), optional=True,
                                                               default={}),
                 # /2 and /3 differ only in the file's form.
                 schema=SCHEMA if schema == SCHEMAS[1] else schema,
                 error_control=top.get("error_control", (dict,), optional=True),
                 incomplete=top.get("incomplete", (str,), optional=True))


def _compact(document):
    """A runner document as a /3 file keeps it: its runs as columns."""
    runs = document.get("runs")
    if not isinstance(runs, list):  # columns already
        return document
    return dict(document, runs=run_columns.to_columns(runs))


def _ratio_data(ratio):
    data = dataclasses.asdict(ratio)
    # A t interval's degrees of freedom are read again with it, from the
    # runs, whenever the study is read (correction.correct).
    del data["df"]
    return data


def _pair_data(pair, referring):
    data = {field.name: getattr(pair, field.name) for field in dataclasses.fields(pair)}
    data["ratios"] = {phase: _ratio_data(ratio) for phase, ratio in pair.ratios.items()}
    data["role"] = pair.role.value
    blocks = data.pop("blocks")
    if referring and blocks and pair.timed:
        del data["document"], data["other_machines"]
        data["blocks"] = blocks
    else:
        data["document"] = _compact(pair.document) if pair.document else pair.document
        data["other_machines"] = [dict(other, document=_compact(other["document"]))
                                  for other in pair.other_machines]
    return data


def to_json(study):
    """The study as a /3 file's text. A study whose settings name its
    sources (a merge that --merge wrote) keeps, of each merged pair, where
    its blocks are instead of their runs."""
    referring = study.settings.get("sources") is not None
    data = {field.name: getattr(study, field.name) for field in dataclasses.fields(study)}
    data["pairs"] = [_pair_data(pair, referring) for pair in study.pairs]
    data["schema"] = SCHEMA if study.schema in SCHEMAS[1:] else study.schema
    return json_text.dumps(export.json_safe(data))
