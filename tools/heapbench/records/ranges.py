"""The one check of every number the tools read, from a program's output, a
results file or the command line: finite, and within a range that a real
comparison can give. A number outside it is refused where it is read, so no
later sum, ratio or logarithm can overflow or meet a domain error.
"""

import math

# No run is longer: about 115 days, far beyond any --timeout in use, yet so
# far below a double's range that sums and ratios of such times stay finite.
MAX_SECONDS = 1e7
# Integers (counts, round numbers, sizes) stay exact in a double.
MAX_INTEGER = 2 ** 53
# No ratio of two programs' times is larger, and no end of a ratio's
# interval that a results file keeps: an end beyond it is no end.
MAX_RATIO = 1e7
# No load from memory takes longer: a millisecond would be a machine that
# swaps, not a memory system (the memory-speed probe, in ns per load).
MAX_PROBE_NS = 1e6


class OutOfRange(ValueError):
    """A number that is not finite, or outside its sensible range."""


def number(value: object, minimum: float = 0.0, maximum: float = MAX_SECONDS) -> float:
    """`value` as a float; OutOfRange unless it is finite and within range."""
    try:
        as_float = float(value)  # type: ignore[arg-type]  # what float() refuses is caught
    except OverflowError:
        raise OutOfRange("%s is too large" % _short(value)) from None
    if not math.isfinite(as_float):
        raise OutOfRange("%r is not a finite number" % as_float)
    if as_float < minimum:
        raise OutOfRange("%s is not a finite number >= %g" % (_short(value), minimum))
    if as_float > maximum:
        raise OutOfRange("%s is above %g, more than any real comparison gives"
                         % (_short(value), maximum))
    return as_float


def ratio_end(log_end: float) -> float:
    """e^log_end as an end of a ratio's interval: infinite (no end) above
    MAX_RATIO. A t interval from a pair's two or three blocks at a study's
    strictest level can reach e^48 there, past what a results file is read
    with, and e^710 past what a double holds."""
    return math.inf if log_end > math.log(MAX_RATIO) else math.exp(log_end)


def seconds(value: object) -> float:
    """A time in seconds: finite, from 0 to MAX_SECONDS."""
    return number(value, 0.0, MAX_SECONDS)


def integer(value: int, minimum: int = 0, maximum: int = MAX_INTEGER) -> int:
    if value < minimum:
        raise OutOfRange("%s is below %d" % (_short(value), minimum))
    if value > maximum:
        raise OutOfRange("%s is above %d, more than any real comparison gives"
                         % (_short(value), maximum))
    return value


def _short(value: object) -> str:
    text = repr(value)
    return text if len(text) <= 40 else "%s... (%d digits)" % (text[:20], len(text))
