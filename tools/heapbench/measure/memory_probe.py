"""The memory-speed probe: how long one dependent load beyond the last-level
cache takes on a CPU right now (tools/memory_probe.cpp), taken just before
each timed run on that run's CPU and kept in the run's record.

The programs' DeleteMax times follow the memory's speed, and the
conditional-move programs, which cannot overlap their loads, follow it
more steeply than the branch programs: other guests, the study's own
co-running workers and the boot all move it. A probe beside every run lets
the analysis take that speed out of a ratio instead of widening its
interval for it.

A probe costs about 70 ms of the run's CPU (64 MiB set up, 220,000 loads
chased), against 0.5-1.5 s a timed run takes.
"""

import re
from typing import Optional, Tuple

from heapbench.measure import process
from heapbench.records import ranges

PROGRAM = "memory_probe"
TIMEOUT_SECONDS = 30.0
_LINE = re.compile(r"ns per load: ([0-9]+(?:\.[0-9]+)?)\n")


class ProbeError(ValueError):
    """What the probe printed is not a reading."""


def parse(stdout: str) -> float:
    """The nanoseconds per load of the probe's one line; ProbeError else."""
    match = _LINE.fullmatch(stdout)
    if not match:
        raise ProbeError("the probe printed %r, not \"ns per load: N\"" % stdout[:80])
    try:
        value = ranges.number(match.group(1), 0.0, ranges.MAX_PROBE_NS)
    except ranges.OutOfRange as error:
        raise ProbeError("the probe's reading %s" % error) from None
    if value <= 0.0:
        raise ProbeError("the probe read 0 ns per load")
    return value


def read(probe: str, cpu: Optional[int], nice: Optional[int] = None
         ) -> Tuple[Optional[float], Optional[str]]:
    """(ns per load, None), or (None, why) when the probe gave no reading:
    a run whose probe failed is still a run, its speed unknown."""
    outcome = process.run([probe], TIMEOUT_SECONDS, cpu, nice=nice)
    if outcome.failure:
        return None, outcome.failure
    if outcome.signal is not None:
        return None, "killed by %s" % process.signal_name(outcome.signal)
    if outcome.exit_status != 0:
        return None, "exit status %d" % outcome.exit_status
    try:
        return parse(outcome.stdout.decode(errors="replace")), None
    except ProbeError as error:
        return None, str(error)
