"""Writing a comparison to files, and reading it back.

Every file goes through heapbench.records.files: written whole or not at all, and
never over anything but a regular file.
"""

import csv
import dataclasses
import io
import json
import math

from heapbench.measure import report_line
from heapbench.records import escaping, files, journal, kept, ranges, run_columns
from heapbench.records.model import (Document, Environment, LABELS, PhaseCounts, phases_of,
                                     printed_stdout, ProgramCounts, Run, SCHEMAS, Settings)
from heapbench.records import model
from heapbench.records.vocabulary import MEASURED_PHASES, Phase
from heapbench.statistics import sequential


class ValidationError(ValueError):
    """A results file whose content is not a valid comparison."""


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
    if data["arguments"] is None:
        del data["arguments"]  # nor one whose programs ran without arguments
    if data["phases"] is None:
        del data["phases"]  # nor one of the heap's phases
    for run, of in zip(data["runs"], document.runs):
        run["stdout"] = of.output()  # a comparison's file keeps every run's text
        if run["phases"] is None:
            del run["phases"]
    if data["settings"]["spending"] is None:
        del data["settings"]["spending"]  # the runner's own, as before there were others
    if analysis is not None:
        data["analysis"] = dataclasses.asdict(analysis)
    return json.dumps(json_safe(data), indent=1, allow_nan=False) + "\n"


def write_json(path, document, analysis=None):
    files.write(path, to_json(document, analysis))


def _reject_constant(name):
    raise ValidationError("%s is not a JSON number" % name)


class Reader:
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

    def number(self, key, optional=False, minimum=0.0, default=None,
               maximum=ranges.MAX_SECONDS):
        return self._in_range(key, self.get(key, (int, float), optional, default),
                              ranges.number, minimum, maximum)

    def integer(self, key, optional=False, minimum=0, default=None,
                maximum=ranges.MAX_INTEGER):
        return self._in_range(key, self.get(key, (int,), optional, default), ranges.integer,
                              minimum, maximum)

    def _in_range(self, key, value, check, minimum, maximum):
        if value is None:
            return value
        try:
            return check(value, minimum, maximum)
        except ranges.OutOfRange as error:
            raise ValidationError("%s.%s: %s" % (self.where, key, error)) from None


def _kind(value):
    return {dict: "an object", list: "a list", str: "a string", bool: "a boolean",
            type(None): "null"}.get(type(value), "a number")


def _names(kinds):
    names = {bool: "a boolean", int: "an integer", float: "a number", str: "a string",
             list: "a list", dict: "an object"}
    if set(kinds) == {int, float}:
        return "a number"
    return " or ".join(names[k] for k in kinds)


def _phases(data, where):
    """A run's phases of a program of one's own ({label: seconds}), checked."""
    if data is None:
        return None
    if len(data) > report_line.MAX_PHASES:
        raise ValidationError("%s: %d phases, more than %d" % (where, len(data),
                                                               report_line.MAX_PHASES))
    r = Reader(data, where)
    for label in data:
        if not report_line.is_label(label):
            raise ValidationError("%s: %s is not a phase's label" % (where, escaping.shown(
                repr(label)[:80])))
        r.number(label)
    return {label: float(value) for label, value in data.items()}


def _run(data, index):
    r = Reader(data, "runs[%d]" % index)
    ok = r.get("ok", (bool,))
    stdout = r.get("stdout", (str,))
    stderr = r.get("stderr", (str,))
    phases = _phases(r.get("phases", (dict,), optional=True), "runs[%d].phases" % index)
    timed_whole = not ok or phases is not None
    run = Run(round=r.integer("round"), warmup=r.get("warmup", (bool,)),
              label=r.get("label", (str,)), program=r.get("program", (str,)), ok=ok,
              insert=r.number("insert", optional=timed_whole),
              deletemax=r.number("deletemax", optional=timed_whole), phases=phases,
              wall_seconds=r.number("wall_seconds"),
              max_rss_kib=r.integer("max_rss_kib", optional=True),
              exit_status=r.get("exit_status", (int,), optional=True),
              signal=r.integer("signal", optional=True, minimum=1),
              stdout=stdout, stderr=stderr,
              stdout_bytes=r.integer("stdout_bytes", optional=True, default=len(stdout.encode())),
              stderr_bytes=r.integer("stderr_bytes", optional=True, default=len(stderr.encode())),
              error=r.get("error", (str,), optional=True),
              user_seconds=r.number("user_seconds", optional=True),
              system_seconds=r.number("system_seconds", optional=True),
              voluntary_switches=r.integer("voluntary_switches", optional=True),
              involuntary_switches=r.integer("involuntary_switches", optional=True),
              minor_faults=r.integer("minor_faults", optional=True),
              major_faults=r.integer("major_faults", optional=True),
              niced=r.get("niced", (bool,), optional=True),
              cpu=r.integer("cpu", optional=True),
              sha256=r.get("sha256", (str,), optional=True),
              left=r.get("left", (str,), optional=True),
              stage=r.integer("stage", optional=True, minimum=0),
              probe_ns=r.number("probe_ns", optional=True, maximum=ranges.MAX_PROBE_NS),
              probe_error=r.get("probe_error", (str,), optional=True))
    if run.sha256 is not None and not (len(run.sha256) == 64 and
                                       all(c in "0123456789abcdef" for c in run.sha256)):
        raise ValidationError("runs[%d].sha256: %r is not a SHA-256 in hex" % (index, run.sha256))
    if run.label not in LABELS:
        raise ValidationError("runs[%d].label: %r is neither A nor B" % (index, run.label))
    if run.warmup != (run.round == 0):
        raise ValidationError("runs[%d].warmup: %r, but round %d" % (index, run.warmup, run.round))
    if not ok and run.error is None:
        raise ValidationError("runs[%d].error: missing for a failed run" % index)
    return run


# How each field of a run is checked: (kind, optional, minimum), the
# maximum the kind's, exactly as _run checks it one run at a time. "insert"
# and "deletemax" are optional only where the run is not ok.
_NUMBER, _INTEGER, _ANY_INTEGER, _TEXT, _BOOLEAN, _PROBE = "number", "integer", "any integer", \
    "text", "boolean", "probe"
_RUN_FIELDS = {
    "round": (_INTEGER, False, 0), "warmup": (_BOOLEAN, False, None),
    "label": (_TEXT, False, None), "program": (_TEXT, False, None),
    "ok": (_BOOLEAN, False, None), "insert": (_NUMBER, True, 0.0),
    "deletemax": (_NUMBER, True, 0.0), "wall_seconds": (_NUMBER, False, 0.0),
    "max_rss_kib": (_INTEGER, True, 0), "exit_status": (_ANY_INTEGER, True, None),
    "signal": (_INTEGER, True, 1), "stdout": (_TEXT, False, None),
    "stderr": (_TEXT, False, None), "stdout_bytes": (_INTEGER, True, 0),
    "stderr_bytes": (_INTEGER, True, 0), "error": (_TEXT, True, None),
    "user_seconds": (_NUMBER, True, 0.0), "system_seconds": (_NUMBER, True, 0.0),
    "voluntary_switches": (_INTEGER, True, 0), "involuntary_switches": (_INTEGER, True, 0),
    "minor_faults": (_INTEGER, True, 0), "major_faults": (_INTEGER, True, 0),
    "niced": (_BOOLEAN, True, None), "cpu": (_INTEGER, True, 0),
    "sha256": (_TEXT, True, None), "left": (_TEXT, True, None), "stage": (_INTEGER, True, 0),
    "probe_ns": (_PROBE, True, 0.0), "probe_error": (_TEXT, True, None),
}
_KINDS = {_NUMBER: {int, float}, _INTEGER: {int}, _ANY_INTEGER: {int}, _TEXT: {str},
          _BOOLEAN: {bool}, _PROBE: {int, float}}
_MAXIMUM = {_NUMBER: ranges.MAX_SECONDS, _INTEGER: ranges.MAX_INTEGER,
            _PROBE: ranges.MAX_PROBE_NS}
_ABSENT = object()
_HEX = frozenset("0123456789abcdef")


def _column_holds(values, field):
    """Whether every value of one field is what _run accepts, checked for
    the whole column at once."""
    kind, optional, minimum = _RUN_FIELDS[field]
    types = set(map(type, values))
    allowed = _KINDS[kind] | ({type(None)} if optional else set())
    if not types <= allowed:
        return False
    if kind in _MAXIMUM:
        maximum = _MAXIMUM[kind]
        present = values if type(None) not in types else [v for v in values if v is not None]
        return all(minimum <= value <= maximum for value in present)  # NaN fails too
    return True


def _runs(items):
    """Every run of a list of them, checked; the first bad field is named
    as _run names it. The usual case, a valid file, is checked a column at
    a time; anything the columns do not pass is read run by run."""
    if not all(type(item) is dict for item in items) or \
            any(item.get("phases") is not None for item in items):
        # Runs of programs of one's own are few: read one at a time.
        return [_run(item, i) for i, item in enumerate(items)]
    columns = {field: [item.get(field, None if optional else _ABSENT) for item in items]
               for field, (_, optional, _) in _RUN_FIELDS.items()}
    found = _checked_columns(columns, len(items))
    return found if found is not None else [_run(item, i) for i, item in enumerate(items)]


def _runs_of_columns(data, where):
    """The runs of a study's columns (heapbench.records.run_columns),
    checked as _runs checks a list of them, but without making a record of
    each: a study reads some 220,000. What the columns do not pass is read
    run by run, as records, to name the first bad field."""
    try:
        count, columns = run_columns.columns_of(data, where)
    except run_columns.ColumnsError as error:
        raise ValidationError(str(error)) from None
    if any(value is not None for value in columns.get("phases", ())):
        found = None
    else:
        found = _checked_columns({field: columns.get(field, [None if optional else _ABSENT]
                                                     * count)
                                  for field, (_, optional, _) in _RUN_FIELDS.items()}, count,
                                 printed=True)
    if found is not None:
        return found
    try:
        items = run_columns.from_columns(data, where)
    except run_columns.ColumnsError as error:
        raise ValidationError(str(error)) from None
    return [_run(item, i) for i, item in enumerate(items)]


def _checked_columns(columns, count, printed=False):
    """The Runs of `columns` ({field of _RUN_FIELDS: a value for each of
    `count` runs}), or None where a value is not what _run accepts. With
    `printed`, a stdout may be null where the run has times to print, as
    a study's columns keep it (model.printed_stdout)."""
    ok, stdout, stderr = columns["ok"], columns["stdout"], columns["stderr"]
    # A printed stdout (null) is checked as text here, and for its times below.
    texts = dict(columns, stdout=["" if text is None else text for text in stdout]) \
        if printed else columns
    holds = all(_column_holds(values, field) for field, values in texts.items()) and \
        all(label in LABELS for label in columns["label"]) and \
        all(warmup == (number == 0) for warmup, number in zip(columns["warmup"],
                                                                columns["round"])) and \
        all(fine or error is not None for fine, error in zip(ok, columns["error"])) and \
        all(not fine or (insert is not None and deletemax is not None)
            for fine, insert, deletemax in zip(ok, columns["insert"], columns["deletemax"])) and \
        all(text is not None or (fine and insert is not None and deletemax is not None)
            for text, fine, insert, deletemax in zip(stdout, ok, columns["insert"],
                                                    columns["deletemax"])) and \
        all(digest is None or (len(digest) == 64 and _HEX.issuperset(digest))
            for digest in columns["sha256"])
    if not holds:
        return None
    columns = dict(columns)
    for field, (kind, _, _) in _RUN_FIELDS.items():
        if kind in (_NUMBER, _PROBE):
            columns[field] = [value if value is None or type(value) is float else float(value)
                              for value in columns[field]]
    columns["stdout_bytes"] = [
        size if size is not None else
        len((text if text is not None else printed_stdout(insert, deletemax)).encode())
        for size, text, insert, deletemax in zip(columns["stdout_bytes"], stdout,
                                                 columns["insert"], columns["deletemax"])]
    columns["stderr_bytes"] = [len(text.encode()) if size is None else size
                               for size, text in zip(columns["stderr_bytes"], stderr)]
    columns["phases"] = [None] * count
    names = [field.name for field in dataclasses.fields(Run)]
    return [Run(*values) for values in zip(*(columns[name] for name in names))]


def from_json(text):
    """A Document from a results file's text; ValidationError names the first
    field that is missing, of the wrong type or out of range."""
    return from_data(parse(text))


def _check_stages(runs):
    """A comparison's stages are recorded on every run or on none, and never
    go back as its rounds go on: the intervals read its rounds by them."""
    recorded = [run.stage is not None for run in runs]
    if any(recorded) and not all(recorded):
        first = recorded.index(not recorded[0])
        raise ValidationError("runs[%d].stage: %s, where runs[0] %s one" % (
            first, "recorded" if recorded[first] else "missing",
            "has" if recorded[0] else "has not"))
    last = {}
    for i, run in sorted(enumerate(runs), key=lambda item: item[1].round):
        if run.stage is not None and run.stage < last.get(run.label, 0):
            raise ValidationError("runs[%d].stage: %d, after stage %d in an earlier round"
                                  % (i, run.stage, last[run.label]))
        if run.stage is not None:
            last[run.label] = run.stage


# The Documents of the data read last, by the object each was read from: a
# study's error control and its report read every pair's document again,
# and checking every run each time took most of a report's time. A merge of
# eight runs holds some 460 documents.
READ_KEPT = 512
_READ: "kept.ByIdentity[Document]" = kept.ByIdentity(READ_KEPT)


def document_of(data):
    """from_data(data), read once for each object `data` while it is among
    the READ_KEPT read last."""
    found = _READ.get(data)
    return found if found is not None else remember(data, from_data(data))


def remember(data, document):
    """Keeps `document` as what `data` reads as (document_of); `document`."""
    return _READ.keep(data, document)


def from_data(data, runs_where="runs"):
    """A Document from a results file's parsed JSON; see from_json.
    `runs_where` names its runs in the errors of runs kept as columns."""
    top = Reader(data, "")
    schema = top.get("schema", (str,))
    if schema not in SCHEMAS:
        raise ValidationError("schema: %r, not one of %s" % (schema, ", ".join(SCHEMAS)))
    programs = Reader(top.get("programs", (dict,)), "programs")
    s = Reader(top.get("settings", (dict,)), "settings")
    settings = Settings(rounds=s.integer("rounds"),
                        warmup_rounds=s.integer("warmup_rounds"), order=s.get("order", (str,)),
                        margin_percent=s.number("margin_percent"),
                        cpu=s.integer("cpu", optional=True),
                        timeout_seconds=s.number("timeout_seconds"),
                        sequential=s.get("sequential", (bool,), optional=True, default=False),
                        budget_seconds=s.number("budget_seconds", optional=True),
                        spending=s.get("spending", (list,), optional=True))
    if settings.spending is not None:
        wrong = sequential.check_spending(settings.spending)
        if wrong:
            raise ValidationError("settings.spending: %s" % wrong)
    if not settings.margin_percent < 100:
        raise ValidationError("settings.margin_percent: %r is not below 100"
                              % settings.margin_percent)
    e = Reader(top.get("environment", (dict,)), "environment")
    load = e.get("load_average", (list,), optional=True)
    environment = Environment(cpu_model=e.get("cpu_model", (str,), optional=True),
                              cores=e.integer("cores", optional=True, minimum=1),
                              governor=e.get("governor", (str,), optional=True),
                              load_average=_numbers(load, "environment.load_average"),
                              platform=e.get("platform", (str,), optional=True),
                              python=e.get("python", (str,), optional=True))
    runs = top.get("runs", (list, dict))
    # A dict: the runs as a study's file keeps them.
    runs = _runs_of_columns(runs, runs_where) if isinstance(runs, dict) else _runs(runs)
    seen = {}
    for i, run in enumerate(runs):
        if (run.round, run.label) in seen:
            raise ValidationError("runs[%d]: a second run of %s in round %d (the first is "
                                  "runs[%d])" % (i, run.label, run.round,
                                                 seen[run.round, run.label]))
        seen[run.round, run.label] = i
    _check_stages(runs)
    counts = top.get("counts", (dict,), optional=True)
    if counts is not None:
        counts = {label: _program_counts(counts.get(label), "counts.%s" % label)
                  for label in LABELS}
    if settings.rounds == 0 and counts is None:
        raise ValidationError("settings.rounds: 0, and no counts: nothing was measured")
    arguments = _arguments(top.get("arguments", (dict,), optional=True))
    phases = _document_phases(top.get("phases", (list,), optional=True), runs)
    return Document(created=top.get("created", (str,)),
                    programs={label: programs.get(label, (str,)) for label in LABELS},
                    settings=settings, environment=environment, runs=runs,
                    failure=top.get("failure", (str,), optional=True),
                    load_average_after=_numbers(top.get("load_average_after", (list,),
                                                        optional=True), "load_average_after"),
                    counts=counts, identical=top.get("identical", (str,), optional=True),
                    ended=top.get("ended", (str,), optional=True), arguments=arguments,
                    phases=phases)


def _document_phases(data, runs):
    """The phases a comparison of programs of one's own timed: what its
    runs that ended well printed (model.phases_of), every one of them."""
    if data is None:
        if any(run.phases is not None for run in runs):
            raise ValidationError("phases: missing, where runs print phases of their own")
        return None
    if not all(isinstance(name, str) for name in data):
        raise ValidationError("phases: expected a list of phases' names")
    for i, run in enumerate(runs):
        if run.ok and phases_of(run) != data:
            raise ValidationError("runs[%d].phases: %s, where the comparison times %s" % (
                i, ", ".join(phases_of(run)), escaping.shown(", ".join(data)[:200])))
    return list(data)


# What a program's arguments may be, as the system passes them: some
# hundreds of words of text, none with a NUL.
MAX_ARGUMENTS = 256
MAX_ARGUMENT_CHARACTERS = 4096


def _arguments(data):
    """{label: [argument, ...]} of a document's "arguments", checked."""
    if data is None:
        return None
    found = {}
    for label, words in data.items():
        where = "arguments.%s" % escaping.shown(label)
        if label not in LABELS:
            raise ValidationError("%s: not a program (%s)" % (where, ", ".join(LABELS)))
        if not isinstance(words, list) or len(words) > MAX_ARGUMENTS:
            raise ValidationError("%s: expected a list of at most %d arguments"
                                  % (where, MAX_ARGUMENTS))
        for i, word in enumerate(words):
            if not isinstance(word, str) or "\0" in word or \
                    len(word) > MAX_ARGUMENT_CHARACTERS:
                raise ValidationError("%s[%d]: expected text of at most %d characters, no NUL"
                                      % (where, i, MAX_ARGUMENT_CHARACTERS))
        found[label] = list(words)
    return found


def _program_counts(data, where):
    r = Reader(data, where)
    phases = Reader(r.get("phases", (dict,)), where + ".phases")
    counted = {}
    for phase in MEASURED_PHASES:
        p = Reader(phases.get(phase, (dict,)), "%s.phases.%s" % (where, phase))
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
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValidationError("%s[%d]: %r is not a finite number >= 0" % (name, i, value))
        try:
            ranges.number(value)
        except ranges.OutOfRange as error:
            raise ValidationError("%s[%d]: %s" % (name, i, error)) from None
    return list(values)


def _unique_keys(pairs):
    data = {}
    for key, value in pairs:
        if key in data:
            raise ValidationError("the key %r appears twice in one object" % key)
        data[key] = value
    return data


def parse(text):
    """Strict JSON: no NaN or infinities, no key twice in one object, nesting
    no deeper than the reader can follow; ValidationError otherwise."""
    try:
        return json.loads(text, parse_constant=_reject_constant,
                          object_pairs_hook=_unique_keys)
    except RecursionError:
        raise ValidationError("not JSON this reader can follow: nested too deeply") from None
    except ValueError as error:
        if isinstance(error, ValidationError):
            raise
        raise ValidationError("not JSON: %s" % error) from None


def read_content(path):
    """What the results file at `path` holds, uncompressed where it is a
    gzip stream (files.read_content): ValidationError when such a stream is
    not whole, OSError when it is no regular file (a FIFO is refused, not
    waited on)."""
    try:
        return files.read_content(path)
    except ValueError as error:
        raise ValidationError(str(error)) from None


def text_of(raw):
    """A results file's content (bytes) as text; ValidationError when it is
    not UTF-8."""
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError as error:
        raise ValidationError("not UTF-8 text: byte %d is 0x%02x" % (error.start,
                                                                    raw[error.start])) from None


def read_text(path):
    """A results file's text (read_content, text_of)."""
    return text_of(read_content(path))


def read_json(path):
    """The comparison saved at `path`, with the runs of its journal (see
    heapbench.records.journal) when the comparison did not end."""
    data = parse(read_text(path))
    if isinstance(data, dict) and isinstance(data.get("runs"), list):
        # The journal holds the runs after those the file was written with.
        data["runs"] = data["runs"] + journal.journal_runs(path, data.get("created"))
    return from_data(data)


# --------------------------------------------------------------------------
# CSV

CSV_COLUMNS = [
    ("round", "round"), ("warmup", "warmup"), ("label", "label"), ("program", "program"),
    ("ok", "ok"), ("insert", "insert_s"), ("deletemax", "deletemax_s"),
    ("wall_seconds", "wall_s"), ("max_rss_kib", "max_rss_kib"), ("exit_status", "exit_status"),
    ("signal", "signal"), ("user_seconds", "user_s"), ("system_seconds", "system_s"),
    ("voluntary_switches", "voluntary_switches"),
    ("involuntary_switches", "involuntary_switches"), ("minor_faults", "minor_faults"),
    ("major_faults", "major_faults"), ("niced", "niced"), ("cpu", "cpu"),
    ("sha256", "sha256"), ("left", "left"), ("stage", "stage"), ("probe_ns", "probe_ns"),
    ("probe_error", "probe_error"), ("error", "error"),
]


def to_csv(document):
    """One row per run; the header names the unit of each measured column.
    A text cell that a spreadsheet would take for a formula (a program path
    starting with "=", say) is written with a leading apostrophe."""
    out = io.StringIO()
    writer = csv.writer(out)
    # Programs of one's own: a column of seconds for each phase they print.
    own = [name for name in document.phases or [] if name not in (Phase.TOTAL, model.WALL)]
    writer.writerow([header for _, header in CSV_COLUMNS] + ["%s_s" % name for name in own])
    for run in document.runs:
        writer.writerow(["" if getattr(run, field) is None
                         else escaping.spreadsheet_cell(getattr(run, field))
                         for field, _ in CSV_COLUMNS] +
                        ["" if not run.phases or name not in run.phases else run.phases[name]
                         for name in own])
    return out.getvalue()


def write_csv(path, document):
    files.write(path, to_csv(document))
