"""The study's results file: a Study as JSON, and the reader that checks every
field of one (heap-study/1 and /2), each pair's runner document by the
runner's own reader."""

import dataclasses
import json
import math

from heapbench.output import export
from heapbench.records import ranges
from heapbench.records.model import COUNT_FIELDS
from heapbench.records.vocabulary import Verdict, VERDICTS
from heapbench.statistics import stats
from heapbench.study.design import PairResult, parse_shard, PHASES, Role, SCHEMAS, Study


RATIO_NUMBERS = ("median", "low", "high")


def from_json(text):
    """A Study from its JSON, every field checked: ValueError (an
    export.ValidationError) names the first that is missing, of the wrong
    type or out of range."""
    return from_data(export.parse(text))


def _ratio(data, where):
    r = export.Reader(data, where)
    # null stands for what JSON has no number for: no interval's ends.
    numbers = {key: r.number(key, optional=True, maximum=1e7) for key in RATIO_NUMBERS}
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
    for key in ("boot_id", "microcode", "kernel"):
        r.get(key, (str,), optional=True)
    caches = r.get("caches", (list,), optional=True, default=[])
    if not all(isinstance(cache, str) for cache in caches):
        raise export.ValidationError("%s.caches: expected a list of caches as text" % where)
    return data


def _other_machines(data, where):
    for i, item in enumerate(data):
        r = export.Reader(item, "%s[%d]" % (where, i))
        _machine(r.get("machine", (dict,)), "%s[%d].machine" % (where, i))
        export.from_data(r.get("document", (dict,)))
    return data


def _pair(data, index, schema):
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
    document = r.get("document", (dict,), optional=schema != SCHEMAS[0])
    if document:
        export.from_data(document)  # a runner's file, checked by its own reader
    return PairResult(setting=r.get("setting", (str,)), step=r.get("step", (str,)),
                      a=r.get("a", (str,)), b=r.get("b", (str,)),
                      ratios={phase: _ratio(value, "%s.ratios.%s" % (where, phase))
                              for phase, value in ratios.items()},
                      counts=_counts(r.get("counts", (dict,), optional=True, default={}),
                                     where + ".counts") or None,
                      document=document or None,
                      identical=r.get("identical", (str,), optional=True), role=Role(role),
                      p_values={phase: p.number(phase, maximum=1.0) for phase in p_values},
                      machine=_machine(r.get("machine", (dict,)), where + ".machine")
                      if data.get("machine") is not None else None,
                      other_machines=_other_machines(
                          r.get("other_machines", (list,), optional=True, default=[]),
                          where + ".other_machines"))


def _shard(text, where):
    """A shard's "K/N", checked (design.parse_shard)."""
    try:
        parse_shard(text)
    except ValueError as error:
        raise export.ValidationError("%s: %s" % (where, error)) from None


def from_data(data):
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
    cpus = s.get("cpus", (list,), optional=True, default=[])
    if not all(isinstance(cpu, int) and not isinstance(cpu, bool) and cpu >= 0 for cpu in cpus):
        raise export.ValidationError("settings.cpus: expected a list of CPU numbers")
    _shard(s.get("shard", (str,), optional=True), "settings.shard")
    for i, item in enumerate(s.get("inputs", (list,), optional=True, default=[])):
        where = "settings.inputs[%d]" % i
        r = export.Reader(item, where)
        r.get("name", (str,))
        _shard(r.get("shard", (str,), optional=True), where + ".shard")
        r.get("incomplete", (str,), optional=True)
    return Study(created=top.get("created", (str,)),
                 machine=_machine(top.get("machine", (dict,))), settings=settings,
                 pairs=[_pair(item, i, schema)
                        for i, item in enumerate(top.get("pairs", (list,)))],
                 seconds=top.number("seconds"), builds=top.get("builds", (dict,), optional=True,
                                                               default={}),
                 schema=schema, error_control=top.get("error_control", (dict,), optional=True),
                 incomplete=top.get("incomplete", (str,), optional=True))


def to_json(study):
    return json.dumps(export.json_safe(dataclasses.asdict(study)), indent=1,
                      allow_nan=False) + "\n"
