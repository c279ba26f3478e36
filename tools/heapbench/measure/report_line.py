"""The report the benchmark programs write, and its one strict grammar.

A program writes exactly two lines, "Insert: " then "DeleteMax: ", each a
label followed by the phase's seconds as a decimal number: "0.0769",
"0.076900" (C's "%f"), "7.69e-02" ("%e") and "1E-05" alike, so that a
program of one's own is compared as it prints. Nothing else is a number
here: no blank, unit, comma, hex, digit separator, infinity or NaN.

The two programs of this project print the output stream's default
floating-point format (general notation with at most six significant
digits, as C's "%g" writes it); is_default_format tells that format, which
their own tests pin, from any other.
"""

import math
import re

from heapbench.records import model, ranges
from heapbench.records.vocabulary import Phase

LABELS = ("Insert", "DeleteMax")

# The shapes "%g" writes: 0, fixed notation without trailing zeros, or one
# digit, a fraction, e, a sign and at least two exponent digits. The sign is
# matched so that a negative time can be named as such.
_SHAPE = re.compile(r"-?(?:[0-9]+(?:\.[0-9]+)?(?:e[+-][0-9]{2,})?|inf|nan)")


NOTHING = "printed nothing"  # the error of a run whose output is empty


class ReportError(ValueError):
    """Output that is not a valid report."""


def is_default_format(text):
    """True when `text` is exactly what "%g" writes for some double.

    Six significant digits always survive a round trip through a double, so
    the text is the format's own when formatting its value gives it back.
    """
    if not _SHAPE.fullmatch(text):
        return False
    return "%g" % float(text) == text


# A decimal number, its sign matched so that a negative time can be named
# as such, and the words C writes for what is no number.
_DECIMAL = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_NOT_FINITE = re.compile(r"[+-]?(?:inf|infinity|nan)", re.IGNORECASE)


def parse_number(text):
    """The seconds in one report number; ReportError unless it is a finite,
    non-negative decimal number, within what a run can take."""
    if _NOT_FINITE.fullmatch(text):
        raise ReportError("%r is not a finite number" % text)
    if not _DECIMAL.fullmatch(text):
        raise ReportError("%r is not a decimal number of seconds" % text[:80])
    value = float(text)
    if not math.isfinite(value):
        raise ReportError("%r is not a finite number" % text)
    if text.startswith("-"):
        raise ReportError("%r is negative" % text)
    try:
        return ranges.seconds(value)
    except ranges.OutOfRange:
        raise ReportError("%r is more seconds than any run takes (%g at most)"
                          % (text, ranges.MAX_SECONDS)) from None


def parse_report(stdout):
    """(insert_seconds, deletemax_seconds) from a program's whole standard output.

    The output must be exactly the two report lines, in order, each ended by a
    newline (CRLF is accepted, as Windows programs write it). Anything else
    raises ReportError saying what is wrong.
    """
    if stdout == "":
        raise ReportError(NOTHING)
    text = stdout.replace("\r\n", "\n")
    if not text.endswith("\n"):
        raise ReportError("output does not end with a newline: %r" % stdout[-80:])
    lines = text[:-1].split("\n")
    if len(lines) != len(LABELS):
        raise ReportError("expected %d lines, got %d: %r" % (len(LABELS), len(lines), stdout[:200]))
    times = []
    for line, label in zip(lines, LABELS):
        prefix = label + ": "
        if not line.startswith(prefix):
            raise ReportError("expected a %r line, got %r" % (prefix + "<seconds>", line[:200]))
        try:
            times.append(parse_number(line[len(prefix):]))
        except ReportError as error:
            raise ReportError("%s line: %s" % (label, error)) from None
    return tuple(times)


# The phases of a program of one's own: any lines "LABEL: SECONDS", a label
# of letters, digits, blanks and _-./+() between the first character and
# the colon. Total and Wall are the runner's own: the sum of the phases, and
# the whole process's wall time, which times a program that prints nothing.
TOTAL, WALL = Phase.TOTAL.value, model.WALL
MAX_PHASES = 16
_LABEL = re.compile(r"[A-Za-z0-9_][A-Za-z0-9_ ./+()-]{0,63}")


def is_label(text):
    """Whether `text` is a phase's label a program of one's own may print."""
    return isinstance(text, str) and bool(_LABEL.fullmatch(text)) and not text.endswith(" ") \
        and text not in (TOTAL, WALL) and text not in LABELS


def parse_phases(stdout):
    """{label: seconds}, in the order printed, of a program's whole output:
    the heap's report (parse_report, strictly, where a line is labelled as
    one of its phases), any "LABEL: SECONDS" lines of a program of one's own
    (at most MAX_PHASES, each label once), or nothing at all ({}: the run is
    timed whole). ReportError says what is wrong."""
    if stdout == "":
        return {}
    text = stdout.replace("\r\n", "\n")
    if any(line.split(":", 1)[0] in LABELS for line in text.split("\n")):
        return dict(zip(LABELS, parse_report(stdout)))
    if not text.endswith("\n"):
        raise ReportError("output does not end with a newline: %r" % stdout[-80:])
    lines = text[:-1].split("\n")
    if len(lines) > MAX_PHASES:
        raise ReportError("%d lines, more than the %d phases a comparison times"
                          % (len(lines), MAX_PHASES))
    found = {}
    for line in lines:
        label, colon, number = line.partition(": ")
        if not colon or not _LABEL.fullmatch(label) or label.endswith(" "):
            raise ReportError("expected a \"LABEL: <seconds>\" line, got %r" % line[:200])
        if not is_label(label):
            raise ReportError("%r is the runner's own phase, not a program's: %r"
                              % (label, line[:200]))
        if label in found:
            raise ReportError("%r printed twice" % label)
        try:
            found[label] = parse_number(number)
        except ReportError as error:
            raise ReportError("%s line: %s" % (label, error)) from None
    return found
