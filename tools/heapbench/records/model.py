"""The plain data a comparison is made of: runs, settings, the environment,
and the document that holds them. Statistics are computed from these (stats)
and never stored back into them."""

import dataclasses
import math
from typing import Dict, List, Optional

from heapbench.records import ranges, vocabulary

Phase = vocabulary.Phase
PHASES = vocabulary.PHASES

SCHEMA = "heap-compare/2"
# Every schema a saved comparison may have; the reader fills in what an
# older one lacks. /2 added each run's resource use and the priority it ran
# at, the sequential design's settings, and why the programs are the same
# code or why the rounds ended (the fields below with defaults).
SCHEMAS = ("heap-compare/1", SCHEMA)
LABELS = ("A", "B")
OPERATIONS = 1_000_000  # per phase, fixed in both programs


def printed_stdout(insert: object, deletemax: object) -> Optional[str]:
    """The stdout of a run whose phases took `insert` and `deletemax`
    seconds, where the program prints them in Python's shortest form; None
    where they are not two numbers."""
    if any(isinstance(value, bool) or not isinstance(value, (int, float))
           for value in (insert, deletemax)):
        return None
    return "Insert: %r\nDeleteMax: %r\n" % (insert, deletemax)


# Slots: a study holds some 220,000 runs, and a run's dict of fields would
# be most of the memory its report takes.
@dataclasses.dataclass(slots=True)
class Run:
    """One run of one program: what it printed and how it ended.

    `insert` and `deletemax` are set only when `ok`; `error` says why a run
    that is not ok failed. `stdout` and `stderr` hold at most the first few
    KiB of each stream; `stdout_bytes` and `stderr_bytes` count all of it.
    `stdout` is None where it is exactly the two lines its times print
    (printed_stdout, output), as nearly every run's is: kept as text, a
    study's would be a tenth of the memory its report takes.
    """

    round: int
    warmup: bool
    label: str
    program: str
    ok: bool
    insert: Optional[float]
    deletemax: Optional[float]
    wall_seconds: float
    max_rss_kib: Optional[int]
    exit_status: Optional[int]
    signal: Optional[int]
    stdout: Optional[str]
    stderr: str
    stdout_bytes: int
    stderr_bytes: int
    error: Optional[str]
    # What the operating system accounted to the run (wait4); None in files
    # saved before they were recorded.
    user_seconds: Optional[float] = None
    system_seconds: Optional[float] = None
    voluntary_switches: Optional[int] = None
    involuntary_switches: Optional[int] = None
    minor_faults: Optional[int] = None
    major_faults: Optional[int] = None
    niced: Optional[bool] = None  # ran at a raised priority
    # The CPU the run was pinned to: a study's pair may move between its stages.
    cpu: Optional[int] = None
    # The SHA-256 of the program file it ran: every run of a label the same.
    sha256: Optional[str] = None
    # How the run left the priority or the CPU it was started with, as the
    # program's own record said when it ended; None when it kept both.
    left: Optional[str] = None
    # Which of the runner's calls on its comparison measured it, from 0: a
    # study measures each pair in stages, each at its own time and maybe on
    # another CPU. None in files saved before it was recorded.
    stage: Optional[int] = None
    # The memory's speed on the run's CPU just before it ran (ns per
    # dependent load, heapbench.measure.memory_probe), or why the probe gave
    # none; both None where no probe was taken.
    probe_ns: Optional[float] = None
    probe_error: Optional[str] = None
    # The seconds of each phase a program of one's own printed, in its
    # order ({} for one that printed none, timed whole); None for the heap's
    # report, which `insert` and `deletemax` hold.
    phases: Optional[Dict[str, float]] = None

    def __post_init__(self) -> None:
        if self.stdout is not None and self.ok and \
                self.stdout == printed_stdout(self.insert, self.deletemax):
            self.stdout = None

    def output(self) -> str:
        """What the run printed (the part of it kept)."""
        if self.stdout is not None:
            return self.stdout
        return printed_stdout(self.insert, self.deletemax) or ""

    def seconds(self, phase: str) -> float:
        """The seconds of one phase; a name that is no phase is a ValueError."""
        if self.insert is not None and self.deletemax is not None:
            # A phase is its name (a Phase is a str): compared as text, as
            # a study's statistics ask some millions of times.
            if phase == Phase.DELETEMAX:
                return self.deletemax
            if phase == Phase.INSERT:
                return self.insert
            if phase == Phase.TOTAL:
                return self.insert + self.deletemax
            raise ValueError("%r is not a phase (%s)" % (phase, ", ".join(PHASES)))
        if not self.ok or self.phases is None:
            raise ValueError("round %d, %s: a failed run has no times (%s)"
                             % (self.round, self.label, self.error))
        if phase in self.phases:
            return self.phases[phase]
        if phase == WALL:
            return self.wall_seconds
        if phase == Phase.TOTAL and self.phases:
            return math.fsum(self.phases.values())
        raise ValueError("%r is not a phase of round %d, %s (%s)"
                         % (phase, self.round, self.label, ", ".join(self.phases) or WALL))


# The phase of a program that prints none: its whole process's wall time.
WALL = "Wall"


def phases_of(run: Run) -> List[str]:
    """The phases a comparison of programs that report as `run` did times,
    in order: the heap's three, each printed phase and their Total where
    there are several, or the whole run's wall time."""
    if run.phases is None:
        return list(PHASES)
    if not run.phases:
        return [WALL]
    return list(run.phases) + ([Phase.TOTAL.value] if len(run.phases) > 1 else [])


# A run's numbers and the range each must lie in, as a results file's
# reader checks them: seconds from 0 to ranges.MAX_SECONDS, counts from 0.
RUN_SECONDS = ("insert", "deletemax", "wall_seconds", "user_seconds", "system_seconds")
RUN_COUNTS = ("max_rss_kib", "stdout_bytes", "stderr_bytes", "voluntary_switches",
              "involuntary_switches", "minor_faults", "major_faults")


def impossible(run: Run) -> Dict[str, str]:
    """{field: why} of each of `run`'s numbers that no real run gives (a
    clock that stepped back, say); empty when every one is in its range."""
    found = {}
    for label, seconds in (run.phases or {}).items():
        try:
            ranges.seconds(seconds)
        except ranges.OutOfRange as error:
            found["phases.%s" % label] = str(error)
    for name in RUN_SECONDS + RUN_COUNTS + ("probe_ns",):
        value = getattr(run, name)
        if value is None:
            continue
        try:
            if name == "probe_ns":
                ranges.number(value, 0.0, ranges.MAX_PROBE_NS)
            elif name in RUN_SECONDS:
                ranges.seconds(value)
            else:
                ranges.integer(value)
        except ranges.OutOfRange as error:
            found[name] = str(error)
    return found


@dataclasses.dataclass
class Settings:
    """`rounds` is the fixed design's count, or the sequential design's most
    (its last look); `budget_seconds` the sequential design's time budget;
    `spending` the share of the error each look may spend, where it is not
    the runner's own (heapbench.statistics.sequential)."""

    rounds: int
    warmup_rounds: int
    order: str
    margin_percent: float
    cpu: Optional[int]
    timeout_seconds: float
    sequential: bool = False
    budget_seconds: Optional[float] = None
    spending: Optional[List[float]] = None


@dataclasses.dataclass
class Environment:
    cpu_model: Optional[str]
    cores: Optional[int]
    governor: Optional[str]
    load_average: Optional[List[float]]
    platform: Optional[str]
    python: Optional[str]


# The counts of a phase, as (field, what the report calls it).
COUNT_FIELDS = (("instructions", "instructions"), ("merge_calls", "Merge calls"),
                ("l1_data_misses", "L1 data misses"), ("ll_data_misses", "LL data misses"))


@dataclasses.dataclass
class PhaseCounts:
    """One phase's totals (not per operation)."""

    instructions: int
    merge_calls: int
    l1_data_misses: int
    ll_data_misses: int

    def per_operation(self, field: str) -> float:
        return getattr(self, field) / OPERATIONS

    def ratio(self, field: str, baseline: "PhaseCounts") -> Optional[float]:
        """This phase's count of `field` over `baseline`'s, exact; NaN over 0."""
        return getattr(self, field) / getattr(baseline, field) if getattr(baseline, field) \
            else math.nan


@dataclasses.dataclass
class ProgramCounts:
    program: str
    phases: Dict[str, PhaseCounts]
    geometry: str  # the simulated caches


@dataclasses.dataclass
class Document:
    """A whole comparison as saved: enough to compute every figure again."""

    created: str
    programs: dict  # label -> path
    settings: Settings
    environment: Environment
    runs: List[Run]
    failure: Optional[str] = None
    # The load average once the runs are over; None while they go on.
    load_average_after: Optional[List[float]] = None
    # label -> ProgramCounts, when the programs were counted
    counts: Optional[Dict[str, ProgramCounts]] = None
    # Why the two programs are the same code, when they are.
    identical: Optional[str] = None
    # Why the rounds ended, when they ended before the design's last round.
    ended: Optional[str] = None
    schema: str = SCHEMA
    # label -> the arguments its program ran with, where either had any.
    arguments: Optional[Dict[str, List[str]]] = None
    # The phases timed, where the programs are not the heap's (phases_of).
    phases: Optional[List[str]] = None

    def phase_names(self) -> List[str]:
        return list(PHASES) if self.phases is None else list(self.phases)

    def command(self, label: str) -> List[str]:
        """The command line `label`'s program ran with: its path, then its
        arguments."""
        return [self.programs[label], *(self.arguments or {}).get(label, [])]
