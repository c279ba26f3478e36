"""Writing a comparison to files, and reading it back.

Every file is written whole or not at all: to a temporary file beside it,
then renamed over it, so a reader never sees half a file and an interrupted
write leaves the previous version. Paths are checked before anything runs.
"""

import csv
import dataclasses
import io
import json
import math
import os
import tempfile

from heapbench.model import (LABELS, SCHEMA, Document, Environment, PhaseCounts, ProgramCounts,
                             Run, Settings)


class OutputError(Exception):
    """An output path that cannot be written."""


class ValidationError(ValueError):
    """A results file whose content is not a valid comparison."""


# --------------------------------------------------------------------------
# Paths


def check_outputs(paths):
    """Checks, before any run, that each named output can be written.

    `paths` maps an option (say "--json") to its path or None. Raises
    OutputError for two outputs on one path, a path that exists and is not a
    regular file (a directory, a device such as /dev/full), or a folder that
    does not exist or takes no new file (tried by creating one).
    """
    seen = {}
    for option, path in paths.items():
        if path is None:
            continue
        real = os.path.realpath(path)
        if real in seen:
            raise OutputError("%s and %s name the same file: %s" % (seen[real], option, path))
        seen[real] = option
        if os.path.exists(real) and not os.path.isfile(real):
            raise OutputError("%s %s: not a regular file" % (option, path))
        folder = os.path.dirname(real)
        try:
            with tempfile.NamedTemporaryFile(dir=folder, prefix=".probe-"):
                pass
        except OSError as error:
            raise OutputError("%s %s: cannot write in %s: %s"
                              % (option, path, folder, error.strerror or error)) from None


def write_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".%s." % os.path.basename(path))
    try:
        with os.fdopen(handle, "w", newline="") as f:
            f.write(text)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


# --------------------------------------------------------------------------
# JSON


def json_safe(value):
    """`value` with NaN and infinities as null, which JSON has no numbers for."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_safe(v) for v in value]
    return value


def to_json(document, analysis=None):
    """The document as strict JSON text; the analysis, when given, rides along
    for readers of the file (analyze computes it afresh)."""
    data = dataclasses.asdict(document)
    data = {"schema": data.pop("schema"), **data}
    if data["counts"] is None:
        del data["counts"]  # a file without counts reads as before they existed
    if analysis is not None:
        data["analysis"] = dataclasses.asdict(analysis)
    return json.dumps(json_safe(data), indent=1, allow_nan=False) + "\n"


def write_json(path, document, analysis=None):
    write_atomically(path, to_json(document, analysis))


def _reject_constant(name):
    raise ValidationError("%s is not a JSON number" % name)


class _Reader:
    """Checks one JSON object field by field, naming the first bad one."""

    def __init__(self, data, where):
        if not isinstance(data, dict):
            raise ValidationError("%s: expected an object, got %s" % (where, _kind(data)))
        self.data, self.where = data, where

    def get(self, key, kinds, optional=False, default=None):
        name = "%s.%s" % (self.where, key) if self.where else key
        if key not in self.data:
            if optional:
                return default
            raise ValidationError("%s: missing" % name)
        value = self.data[key]
        if value is None and optional:
            return default
        if isinstance(value, bool) and bool not in kinds:
            raise ValidationError("%s: expected %s, got %r" % (name, _names(kinds), value))
        if not isinstance(value, kinds):
            raise ValidationError("%s: expected %s, got %s" % (name, _names(kinds), _kind(value)))
        return value

    def number(self, key, optional=False, minimum=0.0, default=None):
        value = self.get(key, (int, float), optional, default)
        name = "%s.%s" % (self.where, key)
        if value is not None and not (math.isfinite(value) and value >= minimum):
            raise ValidationError("%s: %r is not a finite number >= %g" % (name, value, minimum))
        return value

    def integer(self, key, optional=False, minimum=0, default=None):
        value = self.get(key, (int,), optional, default)
        if value is not None and value < minimum:
            raise ValidationError("%s.%s: %r is below %d" % (self.where, key, value, minimum))
        return value


def _kind(value):
    return {dict: "an object", list: "a list", str: "a string", bool: "a boolean",
            type(None): "null"}.get(type(value), "a number")


def _names(kinds):
    names = {bool: "a boolean", int: "an integer", float: "a number", str: "a string",
             list: "a list", dict: "an object"}
    if set(kinds) == {int, float}:
        return "a number"
    return " or ".join(names[k] for k in kinds)


def _run(data, index):
    r = _Reader(data, "runs[%d]" % index)
    ok = r.get("ok", (bool,))
    stdout = r.get("stdout", (str,))
    stderr = r.get("stderr", (str,))
    run = Run(round=r.integer("round"), warmup=r.get("warmup", (bool,)),
              label=r.get("label", (str,)), program=r.get("program", (str,)), ok=ok,
              insert=r.number("insert", optional=not ok),
              deletemax=r.number("deletemax", optional=not ok),
              wall_seconds=r.number("wall_seconds"),
              max_rss_kib=r.integer("max_rss_kib", optional=True),
              exit_status=r.get("exit_status", (int,), optional=True),
              signal=r.integer("signal", optional=True, minimum=1),
              stdout=stdout, stderr=stderr,
              stdout_bytes=r.integer("stdout_bytes", optional=True, default=len(stdout.encode())),
              stderr_bytes=r.integer("stderr_bytes", optional=True, default=len(stderr.encode())),
              error=r.get("error", (str,), optional=True))
    if run.label not in LABELS:
        raise ValidationError("runs[%d].label: %r is neither A nor B" % (index, run.label))
    if run.warmup != (run.round == 0):
        raise ValidationError("runs[%d].warmup: %r, but round %d" % (index, run.warmup, run.round))
    if not ok and run.error is None:
        raise ValidationError("runs[%d].error: missing for a failed run" % index)
    return run


def from_json(text):
    """A Document from a results file's text; ValidationError names the first
    field that is missing, of the wrong type or out of range."""
    try:
        data = json.loads(text, parse_constant=_reject_constant)
    except ValueError as error:
        raise ValidationError("not JSON: %s" % error) from None
    top = _Reader(data, "")
    schema = top.get("schema", (str,))
    if schema != SCHEMA:
        raise ValidationError("schema: %r, not %s" % (schema, SCHEMA))
    programs = _Reader(top.get("programs", (dict,)), "programs")
    s = _Reader(top.get("settings", (dict,)), "settings")
    settings = Settings(rounds=s.integer("rounds"),
                        warmup_rounds=s.integer("warmup_rounds"), order=s.get("order", (str,)),
                        margin_percent=s.number("margin_percent"),
                        cpu=s.integer("cpu", optional=True),
                        timeout_seconds=s.number("timeout_seconds"))
    if not settings.margin_percent < 100:
        raise ValidationError("settings.margin_percent: %r is not below 100"
                              % settings.margin_percent)
    e = _Reader(top.get("environment", (dict,)), "environment")
    load = e.get("load_average", (list,), optional=True)
    environment = Environment(cpu_model=e.get("cpu_model", (str,), optional=True),
                              cores=e.integer("cores", optional=True, minimum=1),
                              governor=e.get("governor", (str,), optional=True),
                              load_average=_numbers(load, "environment.load_average"),
                              platform=e.get("platform", (str,), optional=True),
                              python=e.get("python", (str,), optional=True))
    runs = [_run(item, i) for i, item in enumerate(top.get("runs", (list,)))]
    counts = top.get("counts", (dict,), optional=True)
    if counts is not None:
        counts = {label: _program_counts(counts.get(label), "counts.%s" % label)
                  for label in LABELS}
    return Document(created=top.get("created", (str,)),
                    programs={label: programs.get(label, (str,)) for label in LABELS},
                    settings=settings, environment=environment, runs=runs,
                    failure=top.get("failure", (str,), optional=True),
                    load_average_after=_numbers(top.get("load_average_after", (list,),
                                                        optional=True), "load_average_after"),
                    counts=counts)


def _program_counts(data, where):
    r = _Reader(data, where)
    phases = _Reader(r.get("phases", (dict,)), where + ".phases")
    counted = {}
    for phase in ("Insert", "DeleteMax"):
        p = _Reader(phases.get(phase, (dict,)), "%s.phases.%s" % (where, phase))
        counted[phase] = PhaseCounts(instructions=p.integer("instructions"),
                                     merge_calls=p.integer("merge_calls"),
                                     l1_data_misses=p.integer("l1_data_misses"),
                                     ll_data_misses=p.integer("ll_data_misses"))
    return ProgramCounts(program=r.get("program", (str,)), phases=counted,
                         geometry=r.get("geometry", (str,)))


def _numbers(values, name):
    if values is None:
        return None
    for i, value in enumerate(values):
        if isinstance(value, bool) or not isinstance(value, (int, float)) \
                or not math.isfinite(value) or value < 0:
            raise ValidationError("%s[%d]: %r is not a finite number >= 0" % (name, i, value))
    return list(values)


def read_json(path):
    with open(path) as f:
        return from_json(f.read())


# --------------------------------------------------------------------------
# CSV

CSV_COLUMNS = [
    ("round", "round"), ("warmup", "warmup"), ("label", "label"), ("program", "program"),
    ("ok", "ok"), ("insert", "insert_s"), ("deletemax", "deletemax_s"),
    ("wall_seconds", "wall_s"), ("max_rss_kib", "max_rss_kib"), ("exit_status", "exit_status"),
    ("signal", "signal"), ("error", "error"),
]


def to_csv(document):
    """One row per run; the header names the unit of each measured column."""
    out = io.StringIO()
    writer = csv.writer(out)
    writer.writerow([header for _, header in CSV_COLUMNS])
    for run in document.runs:
        writer.writerow(["" if getattr(run, field) is None else getattr(run, field)
                         for field, _ in CSV_COLUMNS])
    return out.getvalue()


def write_csv(path, document):
    write_atomically(path, to_csv(document))
