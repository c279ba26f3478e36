"""JSON as text to keep in git: an object's members a line each, and a list
of plain values (numbers, strings, null) on one line, so that a results
file diffs and greps by field without one line per number."""

import json
from typing import Any

_PLAIN = (str, int, float, bool, type(None))


def dumps(value: Any) -> str:
    """`value` as strict JSON text (no NaN or infinities), ending in a newline."""
    out: list = []
    _write(value, 0, out)
    out.append("\n")
    return "".join(out)


def _write(value: Any, depth: int, out: list) -> None:
    inner = " " * (depth + 1)
    if isinstance(value, dict) and value:
        out.append("{\n")
        for i, (key, item) in enumerate(value.items()):
            if not isinstance(key, str):
                raise TypeError("a JSON object's keys are text, not %r" % (key,))
            out.append("%s%s: " % (inner, json.dumps(key)))
            _write(item, depth + 1, out)
            out.append(",\n" if i < len(value) - 1 else "\n")
        out.append(" " * depth + "}")
    elif isinstance(value, (list, tuple)) and value and \
            not all(isinstance(item, _PLAIN) for item in value):
        out.append("[\n")
        for i, item in enumerate(value):
            out.append(inner)
            _write(item, depth + 1, out)
            out.append(",\n" if i < len(value) - 1 else "\n")
        out.append(" " * depth + "]")
    else:
        out.append(json.dumps(value, allow_nan=False, separators=(", ", ": ")))
