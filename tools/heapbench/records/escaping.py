"""The one escaping of text that the tools show or export, whoever wrote it.

A program's output, its path and a results file's strings reach a terminal,
a CSV file and a figure. Each gets one function here:

- `shown`: for a terminal or a Markdown report. Control characters (escape
  sequences that clear the screen or move the cursor, carriage returns that
  overwrite a line, a newline that forges a line of the report) are written
  as Python escapes, so the text reads as what it is.
- `spreadsheet_cell`: for CSV. A cell that starts with =, +, -, @ (or a tab
  or carriage return) is a formula to a spreadsheet; it gets a leading
  apostrophe, which spreadsheets show as text. Numbers are written as they
  are, so a negative number stays a number.
- `literal`: for a figure's text. matplotlib reads $...$ as mathematics;
  dollar signs are escaped so that the text is drawn as written.
"""

import re

_CONTROL = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f]")
_CONTROL_OR_NEWLINE = re.compile(r"[\x00-\x1f\x7f-\x9f]")
_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def _escape(match: re.Match[str]) -> str:
    return match.group(0).encode("unicode_escape").decode("ascii")


def shown(text: str, keep_newlines: bool = False) -> str:
    """`text` with its control characters written as escapes (\\x1b, \\r,
    and \\n unless `keep_newlines`)."""
    pattern = _CONTROL if keep_newlines else _CONTROL_OR_NEWLINE
    return pattern.sub(_escape, str(text))


def spreadsheet_cell(value: object) -> object:
    """`value` for a CSV cell that no spreadsheet reads as a formula."""
    if isinstance(value, str) and value.startswith(_FORMULA_START):
        return "'" + value
    return value


def literal(text: str) -> str:
    """`text` for matplotlib, drawn as written (no mathtext)."""
    return str(text).replace("$", r"\$")
