"""The study's design: the settings it covers, the programs it builds, the
ladder of one-change pairs and the pairs across settings, what each pair is
for (its Role), the resolution a pair goes on for, and the records a study
is kept in (PairResult, Study). Both the study's run and its report read
these, and nothing here runs, counts or draws."""

import dataclasses
import enum
import math
import os
from typing import Dict, List, NamedTuple, Optional, Tuple

from heapbench.programs import presets
from heapbench.records import vocabulary
from heapbench.records.model import COUNT_FIELDS
from heapbench.statistics import stats


SCHEMA = "heap-study/3"
# /1: one fixed number of rounds per pair, each pair's intervals corrected
# for its three phases only, no calibration pair, no p-values. /3 differs
# from /2 in the file alone: each pair's runs as columns, and a merged study
# referring to the files it was merged from instead of copying their runs.
# Read, a /2 study is a /3 study.
SCHEMAS = ("heap-study/1", "heap-study/2", SCHEMA)
# How a running study's `incomplete` begins: its file then has the stages
# since its first in the journal beside it.
IN_PROGRESS = "in progress"
# Every compiler and level the study knows (CMakePresets.json). The default
# study times the first four, built by the system's g++ and clang++ (GCC 12
# and Clang 14 on Debian 12); the others each name their compiler's version.
SETTINGS = presets.study_settings()
DEFAULT_SETTINGS = SETTINGS[:4]  # gcc-o2, gcc-o3, clang-o2, clang-o3
QUICK_SETTINGS = ("gcc-o3",)
QUICK_ROUNDS = 8
PROGRAMS = {
    "node": "programs/nodeheap_bench",
    "class": "programs/classheap_bench",
    "node+inline ops": "variants/nodeheap_inline_ops",
    "node+free Merge": "variants/nodeheap_free_merge",
    "node+free exchange": "variants/nodeheap_free_exchange",
    "class+Merge out of line": "variants/classheap_merge_out_of_line",
    "class+free exchange": "variants/classheap_free_exchange",
    # A byte-for-byte copy of the class program, made by the study.
    "class copy": "calibration/classheap_bench",
}
CALIBRATION = ("calibration: class against its copy", "class", "class copy")
# (step, A, B): within one setting.
LADDER = [
    ("node -> class", "node", "class"),
    ("1. expand Insert/DeleteMax", "node", "node+inline ops"),
    ("2. class style of Merge", "node+inline ops", "class+Merge out of line"),
    ("3. Merge levels into the loops", "class+Merge out of line", "class"),
    ("unpin node Merge", "node", "node+free Merge"),
    ("unpin exchange (node)", "node", "node+free exchange"),
    ("unpin exchange (class)", "class", "class+free exchange"),
    ("node -> class, exchange unpinned", "node+free exchange", "class+free exchange"),
]
# (step, setting A, setting B): across settings, for each program.
ACROSS = [("GCC -> Clang at -O3", "gcc-o3", "clang-o3"),
          ("GCC -> Clang at -O2", "gcc-o2", "clang-o2"),
          ("GCC -O2 -> -O3", "gcc-o2", "gcc-o3"),
          ("Clang -O2 -> -O3", "clang-o2", "clang-o3")]
ACROSS_PROGRAMS = ("node", "class")
PHASES = vocabulary.PHASES
# The DeleteMax half-width a pair goes on for (as a fraction of the ratio).
RESOLUTION = 0.01
# Minutes of timed rounds the full study shares out evenly over its pairs:
# with building and counting it stays within the hour.
DEFAULT_MINUTES = 48.0
DEFAULT_SETUP_MINUTES = 24.0  # the second axis's 23 pairs, about a minute each
MIN_ROUNDS = 6  # fewer give no signed-rank interval even at 95%
# How a sequential study shares its time, as its results file says it.
ALLOCATION = ("stages of at most 32 rounds towards each look, the calibration pair, node -> class "
              "and steps 1-3 before the other pairs, the widest unresolved pair first")
# The steps that say which style is faster and why: with the calibration
# pairs, they take the study's time before the rest of the ladder does.
ANSWER_STEPS = tuple(step for step, _, _ in LADDER[:4])


class Axis(str, enum.Enum):
    """What a study varies."""

    STYLE = "style"  # the ladder from node to class, under each compiler setting
    SETUP = "setup"  # allocator, huge pages, linking, profile feedback (heapbench.study.setups)


class Role(str, enum.Enum):
    """What a pair is for."""

    LADDER = "ladder"  # a step within one setting
    CALIBRATION = "calibration"  # the same program twice: the instrument's error
    ACROSS = "across"  # one program under two settings


def kept_untimed(identical, role):
    """Whether a pair of the plan is in the study before it is timed, or
    without being timed: identical code, named and not timed, unless it is a
    calibration pair (identical code on purpose, which is timed)."""
    return identical is not None and role != Role.CALIBRATION


class Planned(NamedTuple):
    setting: str  # "gcc-o3", or "gcc-o3 -> clang-o3" across settings
    step: str
    a: Tuple[str, str]  # (setting, program)
    b: Tuple[str, str]
    role: Role


def tier(pair: Planned) -> int:
    """Which pairs a free CPU serves first, once every pair has been
    measured at all (heapbench.statistics.allocation.rank): the answer's own
    pairs, then the rest of the ladder (and every setup), then the rows
    across settings, which only a study of more than one setting has."""
    if pair.role is Role.ACROSS:
        return 3
    if pair.role is Role.CALIBRATION or pair.step in ANSWER_STEPS:
        return 1
    return 2


@dataclasses.dataclass
class PairResult:
    """One comparison of the study, with what the report needs of it."""

    setting: str
    step: str
    a: str
    b: str
    ratios: Dict[str, stats.Ratio]  # empty for identical code, which is not timed
    counts: Optional[Dict[str, Dict[str, float]]]  # phase -> measure -> exact B/A
    document: Optional[dict]  # the runner's heap-compare document, whole
    # Why A and B are the same code, when they are: then the pair measures
    # the instrument's error, and no ratio of it is read as an effect.
    identical: Optional[str] = None
    role: Role = Role.LADDER
    # phase -> the p-value of "B/A is 1" over the pair's looks
    p_values: Dict[str, float] = dataclasses.field(default_factory=dict)
    # The machine that measured `document`: host, CPU model and cores.
    machine: Optional[dict] = None
    # The same pair measured on further machines, [{"machine", "document"}]:
    # each machine is a block of the pair's analysis (heapbench.statistics.blocks).
    other_machines: List[dict] = dataclasses.field(default_factory=list)
    # Where a merged study's blocks come from, [{"input", "block"}], one for
    # `document` and one for each of `other_machines`: the study's
    # settings.sources[input], its pair of this setting and step, and its
    # block there (0 for its document). None where the pair was not merged.
    blocks: Optional[List[dict]] = None

    @property
    def timed(self):
        return self.document is not None


@dataclasses.dataclass
class Study:
    created: str
    machine: dict
    settings: dict
    pairs: List[PairResult]
    seconds: float = 0.0
    schema: str = SCHEMA
    # setting -> what its build folder built it with (heapbench.programs.provenance)
    builds: Dict[str, dict] = dataclasses.field(default_factory=dict)
    # How the verdicts of the whole study hold together (see correct()).
    error_control: Optional[dict] = None
    # Why the study holds fewer pairs than it planned (it was stopped, or is
    # still running); None when it ran to its end.
    incomplete: Optional[str] = None


def file_kind(axis: str, settings) -> str:
    """The first word of a study's file name: "setups" for the setup axis;
    "study" for the style axis at the default settings (or some of them),
    the answer's own; "compilers" once it times any other compiler."""
    if axis == Axis.SETUP.value:
        return "setups"
    return "study" if set(settings) <= set(DEFAULT_SETTINGS) else "compilers"


def parse_shard(text: Optional[str]) -> Optional[Tuple[int, int]]:
    """(K, N) of a shard's "K/N" as a study records it, 1 <= K <= N; None
    for none. ValueError for any other text."""
    if text is None:
        return None
    k, slash, n = text.partition("/")
    if not (slash and k.isdigit() and n.isdigit() and 1 <= int(k) <= int(n)):
        raise ValueError("%r is not a shard K/N with 1 <= K <= N" % text)
    return int(k), int(n)


def pair_machine(machine):
    """What a pair records of the machine that measured it, and of the boot
    (a study's blocks from two boots of one machine are told apart)."""
    return {key: machine.get(key) for key in ("host", "cpu_model", "cores", "boot_id")
            if key != "boot_id" or machine.get(key)}


def pair_blocks(pair, study_machine):
    """[(machine, document)] of a timed pair: its own rounds first, then
    those of each further machine or run, as its analysis reads them."""
    first = pair.machine if pair.machine is not None else pair_machine(study_machine)
    return [(first, pair.document)] + [(other["machine"], other["document"])
                                       for other in pair.other_machines]


def program_path(root, setting, name):
    return os.path.join(root, "build", setting, PROGRAMS[name])


def plan(settings, steps=None):
    """The pairs of a study of `settings`, in the order they are timed: with
    `steps`, each setting's calibration pair and those ladder steps only,
    and no row across settings. A setting named twice is planned once: its
    pairs timed twice would be two hypotheses of one comparison."""
    settings = list(dict.fromkeys(settings))
    pairs = []
    for s in settings:
        pairs.append(Planned(s, CALIBRATION[0], (s, CALIBRATION[1]), (s, CALIBRATION[2]),
                             Role.CALIBRATION))
        pairs += [Planned(s, step, (s, a), (s, b), Role.LADDER) for step, a, b in LADDER
                  if steps is None or step in steps]
    if steps is not None:
        return pairs
    for step, first, second in ACROSS:
        if first in settings and second in settings:
            for program in ACROSS_PROGRAMS:
                pairs.append(Planned("%s -> %s" % (first, second), "%s: %s" % (step, program),
                                     (first, program), (second, program), Role.ACROSS))
    return pairs


def count_ratios(count_a, count_b):
    """{phase: {field: exact B/A}} of two programs' counts."""
    return {phase: {field: count_b.phases[phase].ratio(field, count_a.phases[phase])
                    for field, _ in COUNT_FIELDS}
            for phase in vocabulary.MEASURED_PHASES}


def calibration_called(study):
    """The calibration pairs that were called different: each is the
    instrument making up a difference."""
    return [pair for pair in study.pairs if pair.role is Role.CALIBRATION
            and any(r.verdict.is_difference for r in pair.ratios.values())]


def resolution(pair):
    """The half-width of a timed pair's DeleteMax interval, as a fraction."""
    ratio = pair.ratios.get("DeleteMax")
    if ratio is None or not ratio.n:
        return math.inf
    if not (ratio.low > 0 and math.isfinite(ratio.high)):
        return math.inf
    return (ratio.high - ratio.low) / 2
