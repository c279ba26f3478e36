"""What every tool's command line shares: a parser whose usage errors exit
with status 2, and the types of the options that take numbers, each through
the one number check (heapbench.records.ranges), so that no tool accepts a value
the runner would refuse."""

import argparse
import os
import re
import sys

from heapbench.records import ranges


# How argparse's own errors begin: an option it does not know, one without
# its value or with a wrong one, one that is missing.
_OPTION_ERRORS = ("unrecognized arguments", "argument ", "the following arguments",
                  "ambiguous option", "expected ")


class Parser(argparse.ArgumentParser):
    """An argument parser that exits 2 on a usage error. With `one_line`,
    the error is the only line it prints: a long command's log then ends
    in the one line that says what was wrong, and where an option was
    wrong, that line says how to see the right ones."""

    def __init__(self, *args, one_line=False, **kwargs):
        super().__init__(*args, **kwargs)
        self.one_line = one_line

    def error(self, message):
        if not self.one_line:
            self.print_usage(sys.stderr)
        elif message.startswith(_OPTION_ERRORS):
            message += " (%s --help lists the options)" % self.prog
        print("%s: error: %s" % (self.prog, message), file=sys.stderr)
        sys.exit(2)


def _within(text, low, high, scale=1.0):
    """The number `text` names, when it is finite and `low` <= it * scale <=
    `high` (by the one number check); else None. ArgumentTypeError when it
    names no number."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    try:
        ranges.number(value * scale, low, high)
    except ranges.OutOfRange:
        return None
    return value


def positive_seconds(text):
    """Seconds above 0, at most ranges.MAX_SECONDS."""
    value = _within(text, 0.0, ranges.MAX_SECONDS)
    if value is None or not value > 0:
        raise argparse.ArgumentTypeError("must be a number of seconds above 0 and at most %g: %r"
                                         % (ranges.MAX_SECONDS, text))
    return value


def positive_minutes(text):
    """Minutes above 0, whose seconds stay within ranges.MAX_SECONDS."""
    value = _within(text, 0.0, ranges.MAX_SECONDS, scale=60)
    if value is None or not value > 0:
        raise argparse.ArgumentTypeError("must be a number of minutes above 0 and at most %g: "
                                         "%r" % (ranges.MAX_SECONDS / 60, text))
    return value


def margin_percent(text):
    """An equivalence margin: a percentage from 0 up to, not including, 100."""
    value = _within(text, 0.0, 100.0)
    if value is None or not value < 100:
        raise argparse.ArgumentTypeError("must be between 0 and 100 percent: %r" % text)
    return value


def whole_number(minimum):
    """The type of an option that takes a whole number of at least `minimum`."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError("not a whole number: %r" % text) from None
        try:
            return ranges.integer(value, minimum)
        except ranges.OutOfRange as error:
            raise argparse.ArgumentTypeError(str(error)) from None
    return parse


def shard(text):
    """K/N: the K-th of N shares of a study, 1 <= K <= N."""
    k, slash, n = text.partition("/")
    if not slash:
        raise argparse.ArgumentTypeError("not K/N: %r" % text)
    k, n = whole_number(1)(k), whole_number(1)(n)
    if k > n:
        raise argparse.ArgumentTypeError("shard %d of %d: K is at most N" % (k, n))
    return k, n


# A word or words of a file's name: nothing a path or a shell reads.
LABEL = re.compile(r"[a-z0-9]+(-[a-z0-9]+)*")
LONGEST_LABEL = 40


def label(text):
    """A label a file's name ends with: lower-case letters and digits in
    words joined by '-', at most LONGEST_LABEL characters."""
    if len(text) > LONGEST_LABEL or not LABEL.fullmatch(text):
        raise argparse.ArgumentTypeError(
            "%r is not a label: lower-case letters and digits in words joined by '-', at most "
            "%d characters" % (text[:60], LONGEST_LABEL))
    return text


def available_cpu(text):
    """A CPU this process may run on."""
    value = whole_number(0)(text)
    if value not in os.sched_getaffinity(0):
        raise argparse.ArgumentTypeError("CPU %d is not available to this process" % value)
    return value


def cpu_list(text):
    """CPUs this process may run on, as 1,2,3, each named once."""
    cpus = []
    for word in text.split(","):
        cpu = available_cpu(word.strip())
        if cpu in cpus:
            raise argparse.ArgumentTypeError("CPU %d is named twice: %r" % (cpu, text))
        cpus.append(cpu)
    return cpus


# [PROTOCOL://]HOST:PORT, as Dask's schedulers listen.
_SCHEDULER = re.compile(r"(?:(?:tcp|tls|ws|wss|ucx)://)?(?:[A-Za-z0-9_.-]+|\[[0-9A-Fa-f:.]+\])"
                        r":([0-9]{1,5})")


def scheduler_address(text):
    """'local', or a Dask scheduler's address: [PROTOCOL://]HOST:PORT."""
    found = _SCHEDULER.fullmatch(text)
    if text != "local" and not (found and 0 < int(found.group(1)) < 65536):
        raise argparse.ArgumentTypeError(
            "not 'local' nor a scheduler's address [PROTOCOL://]HOST:PORT (PROTOCOL tcp, tls, "
            "ws, wss or ucx): %r" % text)
    return text
