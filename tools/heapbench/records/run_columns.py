"""A comparison's runs as columns, the form a study's results file keeps
them in: one list a field instead of one record a run, so that a pair of
514 runs holds each field's name once instead of 514 times.

Written losslessly, and the reader gives back the records exactly:

- a field that every run shares is written once (`same`), and so is one
  that every run of one label shares (`per_label`): each program's path and
  SHA-256 among them;
- a run's stdout is null where it is exactly what its two times print
  (model.printed_stdout), the two lines every whole run of the two programs
  prints, as a Run keeps it; any other stdout is kept as it was;
- a field no run has is in none of them, and reads back as absent; one that
  some runs lack reads back as null on those, as a reader takes it.
"""

from typing import Any, Dict, List, Sequence, Tuple

from heapbench.records.model import LABELS, printed_stdout, Run

FIELDS = tuple(Run.__dataclass_fields__)
# No comparison measures this many runs; a larger count is a hostile file's.
MAX_RUNS = 10_000_000


class ColumnsError(ValueError):
    """Columns that are not a comparison's runs."""


def to_columns(runs: Sequence[Dict[str, Any]]) -> Dict[str, Any]:
    """The runs (records as a results file holds them) as columns."""
    fields = [field for field in FIELDS if any(field in run for run in runs)]
    fields += sorted({key for run in runs for key in run} - set(fields))
    same: Dict[str, Any] = {}
    per_label: Dict[str, Dict[str, Any]] = {}
    columns: Dict[str, List[Any]] = {}
    labels = [run.get("label") for run in runs]
    for field in fields:
        # Read, a field a run lacks is null, as a results file's reader takes it.
        values = [run.get(field) for run in runs]
        if field == "stdout":
            values = [None if value == printed_stdout(run.get("insert"), run.get("deletemax"))
                      else value for value, run in zip(values, runs)]
        if field != "label" and values and _all_alike(values):
            same[field] = values[0]
            continue
        split = {label: [value for value, of in zip(values, labels) if of == label]
                 for label in LABELS}
        if field != "label" and sum(map(len, split.values())) == len(values) and all(
                _all_alike(part) for part in split.values()):
            per_label[field] = {label: part[0] for label, part in split.items() if part}
            continue
        columns[field] = values
    return {"count": len(runs), "same": same, "per_label": per_label, "columns": columns}


def _all_alike(values: Sequence[Any]) -> bool:
    """Every value the same, of the same type: 1, 1.0 and True are not one."""
    if not values:
        return True
    first = values[0]
    return all(type(value) is type(first) and value == first for value in values)


def _object(data: Any, where: str) -> Dict[str, Any]:
    if not isinstance(data, dict):
        raise ColumnsError("%s: expected an object" % where)
    return data


def from_columns(data: Any, where: str = "runs") -> List[Dict[str, Any]]:
    """The runs of columns, as records; ColumnsError names the first part
    that is not columns of runs. The records' own fields are checked by the
    comparison's reader, as those of any results file."""
    count, fields = columns_of(data, where)
    names = list(fields)
    runs: List[Dict[str, Any]] = ([dict(zip(names, run)) for run in zip(*fields.values())]
                                  if names else [{} for _ in range(count)])
    if "stdout" in fields:
        for i, run in enumerate(runs):
            if run["stdout"] is None:
                run["stdout"] = printed_stdout(run.get("insert"), run.get("deletemax"))
                if run["stdout"] is None:
                    raise ColumnsError("%s: runs[%d].stdout is null, but the run has no times "
                                       "to print" % (where, i))
    return runs


def columns_of(data: Any, where: str = "runs") -> Tuple[int, Dict[str, Sequence[Any]]]:
    """(how many runs, {field: its value for each run}) of columns, the
    fields a run has in the order a Run has them; a stdout is null where it
    is what the run's times print, as a Run keeps it. ColumnsError names the
    first part that is not columns of runs; the values themselves are
    checked by the comparison's reader."""
    top = _object(data, where)
    unknown = sorted(set(top) - {"count", "same", "per_label", "columns"})
    if unknown:
        raise ColumnsError("%s: %r is not a part of a comparison's runs" % (where, unknown[0]))
    count = top.get("count")
    if isinstance(count, bool) or not isinstance(count, int) or not 0 <= count <= MAX_RUNS:
        raise ColumnsError("%s.count: expected a count of runs from 0 to %d"
                           % (where, MAX_RUNS))
    same = _object(top.get("same", {}), where + ".same")
    per_label = _object(top.get("per_label", {}), where + ".per_label")
    columns = _object(top.get("columns", {}), where + ".columns")
    seen: Dict[str, str] = {}
    for part, fields in (("same", same), ("per_label", per_label), ("columns", columns)):
        for field in fields:
            if field in seen:
                raise ColumnsError("%s.%s.%s: also in %s" % (where, part, field, seen[field]))
            seen[field] = part
    for field, values in columns.items():
        if not isinstance(values, list) or len(values) != count:
            raise ColumnsError("%s.columns.%s: expected a list of %d values, one a run"
                               % (where, field, count))
    if "round" not in columns and count > len(LABELS):
        # Each run is its round's run of its label: with one round for all,
        # there are at most two. Refused here, a count no column backs
        # would have a file of a few bytes read as millions of runs.
        raise ColumnsError("%s.count: %d runs, but no column of rounds: a round has at most "
                           "%d runs" % (where, count, len(LABELS)))
    labels = columns["label"] if "label" in columns else [same.get("label")] * count
    for field, by_label in per_label.items():
        _object(by_label, "%s.per_label.%s" % (where, field))
        wrong = sorted(set(by_label) - set(LABELS))
        if wrong:
            raise ColumnsError("%s.per_label.%s: %r is neither A nor B" % (where, field, wrong[0]))
        for i, label in enumerate(labels):
            if label not in by_label:
                raise ColumnsError("%s.per_label.%s: no value for runs[%d]'s label %r"
                                   % (where, field, i, label))
    names = [field for field in FIELDS if field in seen] + sorted(set(seen) - set(FIELDS))
    # A field's values for every run at once: a study reads some 220,000 runs.
    found: Dict[str, Sequence[Any]] = {}
    for field in names:
        part = seen[field]
        if part == "same":
            found[field] = [same[field]] * count
        elif part == "per_label":
            by_label = per_label[field]
            found[field] = [by_label[label] for label in labels]
        else:
            found[field] = columns[field]
    return count, found


def shared(data: Any) -> Any:
    """`data`, columns of runs as read, with each integer that repeats in a
    column of integers held once: a study's rounds, memory sizes and fault
    counts repeat from run to run, and one object each for some 220,000
    runs is a twentieth of the memory its report takes. Anything that is
    not such a column is left as it is, for the reader to judge."""
    if not isinstance(data, dict) or not isinstance(data.get("columns"), dict):
        return data
    columns = {}
    for field, values in data["columns"].items():
        # Exactly int (or null): True and 1.0 are equal to 1 and must stay
        # what they are, for the reader to refuse.
        if isinstance(values, list) and set(map(type, values)) <= _INTEGER_TYPES:
            kept: Dict[Any, Any] = {}
            values = [kept.setdefault(value, value) for value in values]
        columns[field] = values
    return dict(data, columns=columns)


_INTEGER_TYPES = {int, type(None)}


def records(runs: Any) -> List[Dict[str, Any]]:
    """A comparison's runs as records, whichever form it holds them in: a
    list of records as it is, columns expanded (from_columns)."""
    return runs if isinstance(runs, list) else from_columns(runs)
