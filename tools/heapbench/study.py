"""The study: how much of the difference between the two styles comes from
what, under each compiler setting, measured with the runner.

For each setting (a CMake preset: GCC and Clang at -O2 and -O3) it builds
the two programs and their variants, counts every program once under
callgrind (in parallel: counts do not depend on the load), then times every
pair of the ladder, interleaved and pinned to one CPU, as many pairs at once
as it is given CPUs. Each step of the ladder changes one thing:

  node -> node with Insert and DeleteMax expanded in the loops
       -> class with Merge out of line (the style of Merge itself)
       -> class (the compiler free to expand levels of Merge into the loops)

and beside it: node -> node with Merge unpinned, and each program -> the same
with the exchange in Merge left to the compiler. Across settings it compares
GCC with Clang and -O2 with -O3 for each program.

Each setting also times its calibration pair, the class program against a
byte-identical copy of it: what the instrument calls a difference there is
its own error. A pair whose two programs are the same machine code is named
as such and not timed. Each timed pair is sequential, measured in stages
from look to look, and stops once its DeleteMax interval reaches
RESOLUTION; the time of the pairs that have stopped goes to those that
have not, the widest first (heapbench.allocation). The verdicts of the
whole study are then corrected together (heapbench.false_discovery).
"""

import concurrent.futures
import dataclasses
import datetime
import enum
import json
import math
import os
import platform
import signal
import socket
import sys
import threading
import time
from typing import Dict, List, NamedTuple, Optional, Tuple

from heapbench import (allocation, arguments, blocks, build, counts, export, false_discovery,
                       files, identity, presets, process, provenance, ranges, runner,
                       sequential, setups, stats, workers)
from heapbench.environment import environment
from heapbench.model import COUNT_FIELDS
from heapbench import vocabulary
from heapbench.vocabulary import VERDICTS, Verdict

SCHEMA = "heap-study/2"
# /1: one fixed number of rounds per pair, each pair's intervals corrected
# for its three phases only, no calibration pair, no p-values.
SCHEMAS = ("heap-study/1", SCHEMA)
SETTINGS = presets.study_settings()  # gcc-o2, gcc-o3, clang-o2, clang-o3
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
ALLOCATION = "stages from look to look, the widest unresolved pair first"


class Axis(str, enum.Enum):
    """What a study varies."""

    STYLE = "style"  # the ladder from node to class, under each compiler setting
    SETUP = "setup"  # allocator, huge pages, linking, profile feedback (heapbench.setups)


class Role(str, enum.Enum):
    """What a pair is for."""

    LADDER = "ladder"  # a step within one setting
    CALIBRATION = "calibration"  # the same program twice: the instrument's error
    ACROSS = "across"  # one program under two settings


class Planned(NamedTuple):
    setting: str  # "gcc-o3", or "gcc-o3 -> clang-o3" across settings
    step: str
    a: Tuple[str, str]  # (setting, program)
    b: Tuple[str, str]
    role: Role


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
    # each machine is a block of the pair's analysis (heapbench.blocks).
    other_machines: List[dict] = dataclasses.field(default_factory=list)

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
    # setting -> what its build folder built it with (heapbench.provenance)
    builds: Dict[str, dict] = dataclasses.field(default_factory=dict)
    # How the verdicts of the whole study hold together (see correct()).
    error_control: Optional[dict] = None
    # Why the study holds fewer pairs than it planned (it was stopped, or is
    # still running); None when it ran to its end.
    incomplete: Optional[str] = None


def say(text):
    sys.stderr.write("study: %s\n" % text)
    sys.stderr.flush()


def program_path(root, setting, name):
    return os.path.join(root, "build", setting, PROGRAMS[name])


def plan(settings):
    """The pairs of a study of `settings`, in the order they are timed."""
    pairs = []
    for s in settings:
        pairs.append(Planned(s, CALIBRATION[0], (s, CALIBRATION[1]), (s, CALIBRATION[2]),
                             Role.CALIBRATION))
        pairs += [Planned(s, step, (s, a), (s, b), Role.LADDER) for step, a, b in LADDER]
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


def make_calibration_copy(root, setting):
    """Copies the class program to where the calibration pair expects it."""
    source = program_path(root, setting, CALIBRATION[1])
    copy = program_path(root, setting, CALIBRATION[2])
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    files.copy(source, copy)


def prepare_style(root, settings):
    """Builds each setting and its calibration copy: (planned pairs,
    {(setting, program): Program}, builds, skipped)."""
    builds, programs = {}, {}
    for setting in settings:
        say("building %s" % setting)
        folder = os.path.join(root, "build", setting)
        os.makedirs(os.path.dirname(folder), exist_ok=True)
        # Shards of one study on one machine share its build folders: one
        # builds while the others wait, then finds the folder built.
        lock = files.Lock(folder, wait=True)
        lock.acquire()
        try:
            build.preset_targets(setting, root=root)
            make_calibration_copy(root, setting)
            builds[setting] = provenance.record(folder, PROGRAMS,
                                                presets.meant(setting, root=root))
        finally:
            lock.release()
        for name in PROGRAMS:
            path = program_path(root, setting, name)
            programs[setting, name] = setups.Program(path, path, {})
    return plan(settings), programs, builds, {}


def prepare_setups(root, names):
    """Builds the setups named and writes their wrappers: (planned pairs,
    {(setup, style): Program}, builds, {setup: why it was skipped})."""
    chosen = [setups.BY_NAME[name] for name in names]
    programs, skipped = setups.prepare(root, chosen, say)
    builds = {setup.preset: provenance.record(
        setups.build_folder(root, setup), setups.STYLES,
        presets.meant(setup.preset, setups.configure_options(root, setup), root))
        for setup in chosen if setup.name not in skipped}
    available = [setup.name for setup in chosen if setup.name not in skipped]
    planned = [Planned(setups.BASE_PRESET, step, a, b,
                       Role.CALIBRATION if calibration else Role.LADDER)
               for step, a, b, calibration in setups.plan(available)]
    return planned, programs, builds, skipped


def identical_pairs(planned, programs):
    """{pair: why its two programs are the same code, or None}: the same
    binary, or the same machine code, run in the same environment. A
    program run under another allocator or tunable is another program."""
    def same(pair):
        a, b = programs[pair.a], programs[pair.b]
        if a.environment != b.environment:
            return None
        return identity.same_code(a.binary, b.binary)
    return {pair: same(pair) for pair in planned}


def count_programs(programs, keys, clock):
    """{key: ProgramCounts} of every program in `keys`, counted in parallel.
    Interrupted (a signal), it stops every counting run before it goes on."""
    threads = max(1, min(len(keys), (os.cpu_count() or 2) - 1))
    with concurrent.futures.ThreadPoolExecutor(max_workers=threads) as pool:
        try:
            futures = {key: pool.submit(counts.count, programs[key].binary, clock,
                                        environment=programs[key].environment)
                       for key in keys}
            return {key: future.result() for key, future in futures.items()}
        except BaseException:
            pool.shutdown(wait=False, cancel_futures=True)
            process.stop_all()
            raise


def in_shard(timed, shard):
    """The timed pairs of `shard` (k, n): every n-th, from the k-th (1-based)."""
    if shard is None:
        return list(timed)
    k, n = shard
    return [pair for i, pair in enumerate(timed) if i % n == k - 1]


def run(root, settings, cpus, margin_percent, rounds=None, minutes=DEFAULT_MINUTES,
        with_counts=True, axis=None, on_pair=None, shard=None):
    """Builds, counts and times a whole study: of the style across
    `settings`, or with `axis` Axis.SETUP, of the setups named in `settings`.
    Its pairs are timed on `cpus`, one pair on each at a time
    (heapbench.workers). With `rounds`, every pair has that many (a fixed
    design); else each is sequential, and the pairs share `minutes` of
    wall time on the CPUs (heapbench.allocation). `on_pair(study)` is called
    after every stage of a pair with the study so far, whose `incomplete`
    says so, so that no measured stage is lost to what stops the study
    later. With `shard` (k, n), only the k-th of n shares of the timed pairs
    is timed (in_shard), for studies that several machines run at once and
    merge. A signal that stops a pair's runs raises process.Interrupted."""
    axis = axis or Axis.STYLE
    started = time.monotonic()
    if axis is Axis.SETUP:
        planned, programs, builds, skipped = prepare_setups(root, settings)
    else:
        planned, programs, builds, skipped = prepare_style(root, settings)
    same = identical_pairs(planned, programs)
    timed = [p for p in planned if p.role is Role.CALIBRATION or not same[p]]
    mine = in_shard(timed, shard)
    planned = [p for p in planned if p not in timed or p in mine]
    timed = mine
    keys = sorted({key for p in planned for key in (p.a, p.b)})
    for key in keys:
        if with_counts and programs[key].uncountable:
            say("%s %s is not counted: %s" % (key + (programs[key].uncountable,)))
    keys = [key for key in keys if not programs[key].uncountable]
    counted = {}
    if with_counts:
        clock = build.fixed_clock(root)
        say("counting %d programs under callgrind, in parallel" % len(keys))
        counted = count_programs(programs, keys, clock)
    env = environment()
    study = Study(
        created=datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        machine={"host": socket.gethostname(), "cpu_model": env.cpu_model, "cores": env.cores,
                 "platform": platform.platform(), "compilers": compiler_versions()},
        settings={"axis": axis.value,
                  "settings": [setups.BASE_PRESET] if axis is Axis.SETUP else list(settings),
                  "setups": list(settings) if axis is Axis.SETUP else [], "skipped": skipped,
                  "rounds": rounds, "budget_seconds": None, "resolution": RESOLUTION,
                  "minutes": None if rounds else minutes,
                  "allocation": None if rounds else ALLOCATION,
                  "cpu": cpus[0], "cpus": list(cpus), "margin_percent": margin_percent,
                  "counts": with_counts,
                  "shard": "%d/%d" % shard if shard else None},
        pairs=[], builds=builds)
    results = [PairResult(setting=pair.setting, step=pair.step, a="%s %s" % pair.a,
                          b="%s %s" % pair.b, ratios={},
                          counts=count_ratios(counted[pair.a], counted[pair.b])
                          if pair.a in counted and pair.b in counted else None,
                          document=None, identical=same[pair], role=pair.role,
                          machine=pair_machine(study.machine))
               for pair in planned]
    for pair in planned:
        if pair not in timed:
            say("%s: %s is identical code (%s): not timed" % (pair.setting, pair.step,
                                                              same[pair]))
    order = [index for index, pair in enumerate(planned) if pair in timed]
    time_pairs(study, results, [(index, planned[index]) for index in order], programs,
               counted, same, cpus, margin_percent, rounds, minutes, on_pair, started)
    study.pairs = results
    study.seconds = time.monotonic() - started
    study.incomplete = None
    correct(study)
    return study


def time_pairs(study, results, timed, programs, counted, same, cpus, margin_percent, rounds,
               minutes, on_pair, started):
    """Times the pairs `timed` ([(index into results, Planned)]) on `cpus`:
    with `rounds`, each in one stage of that many; else in stages from look
    to look within `minutes` of wall time, as heapbench.allocation shares
    it. After every stage the study so far goes to `on_pair`."""
    deadline = time.monotonic() + (minutes or 0) * 60
    standings = {index: allocation.Standing(first=pair.role is not Role.ACROSS)
                 for index, pair in timed}
    documents, p_values = {}, {}  # index -> its comparison, its phases' p-values so far
    hypotheses = len(PHASES) * len(timed)
    saving = threading.Lock()
    kept = [result.identical is not None and result.role is not Role.CALIBRATION
            for result in results]

    def save(index, document):
        """Keeps a pair's rounds so far: the study, in the plan's order."""
        with saving:
            results[index].document = json.loads(export.to_json(document))
            kept[index] = True
            study.pairs = [r for r, k in zip(results, kept) if k]
            study.seconds = time.monotonic() - started
            stopped = sum(1 for s in standings.values() if s.stopped)
            study.incomplete = ("in progress: %d of %d timed pairs done" % (stopped, len(timed))
                                if stopped < len(timed) else None)
            if on_pair:
                on_pair(study)

    by_index = dict(timed)

    def stage(index, cpu):
        pair, standing = by_index[index], standings[index]
        if standing.rounds and time.monotonic() >= deadline:
            standing.stopped = allocation.Stop.out_of_time(standing.rounds)
            documents[index].ended = standing.stopped
            save(index, documents[index])
            return False
        target = rounds or allocation.next_look(standing.rounds)
        document = documents.get(index)
        if document is None:
            document = runner.new_document(
                [programs[pair.a].wrapper, programs[pair.b].wrapper], rounds, margin_percent,
                cpu, runner.DEFAULT_TIMEOUT_SECONDS, minutes * 60 if not rounds else None,
                spending=None if rounds else allocation.STUDY_SPENDING)
            document.identical = same[pair]
            if pair.a in counted and pair.b in counted:
                document.counts = {"A": counted[pair.a], "B": counted[pair.b]}
            documents[index] = document
        document.settings.cpu = cpu
        say("%s: %s, rounds %d-%d on CPU %d (%s)" % (
            pair.setting, pair.step, standing.rounds + 1, target, cpu,
            "%d rounds a pair" % rounds if rounds else
            "%.0f min left" % max(0.0, (deadline - time.monotonic()) / 60)))

        def stop(document, done, elapsed_seconds):
            # Every pair's first look is taken, however late: then every row
            # of the table has an answer.
            if done >= target:
                return "the look after %d rounds" % done
            if standing.rounds and time.monotonic() >= deadline:
                return allocation.Stop.out_of_time(done)
            return None

        stopped_by = runner.measure(document, stop=stop)
        if stopped_by is not None:
            raise process.Interrupted(stopped_by)
        if document.failure:
            raise RuntimeError("%s, %s: %s" % (pair.setting, pair.step, document.failure))
        done = len(stats.paired_rounds(document.runs))
        if rounds:
            standing.rounds, standing.stopped = done, "a fixed design of %d rounds" % done
        else:
            looks = stats.looks(document.runs, True, document.settings.spending)
            with saving:
                p_values[index] = [false_discovery.sequential_p(
                    [(share, logs[phase]) for share, logs in looks]) for phase in PHASES]
                alpha = allocation.study_alpha(
                    [p for each in p_values.values() for p in each], hypotheses)
            width, why = allocation.judge([(share, logs["DeleteMax"]) for share, logs in looks],
                                          done, alpha, RESOLUTION,
                                          time.monotonic() >= deadline)
            standing.rounds, standing.half_width, standing.stopped = done, width, why
            document.ended = why or "paused at the look after %d rounds" % done
        save(index, document)
        return standing.stopped is None

    workers.run_on(cpus, [index for index, _ in timed], stage,
                   rank=lambda index: allocation.rank(standings[index]))


def pair_machine(machine):
    """What a pair records of the machine that measured it."""
    return {key: machine.get(key) for key in ("host", "cpu_model", "cores")}


def pair_looks(pair):
    """[(share, {phase: log ratios})] of a timed pair's looks. A pair
    measured on several machines has the machines as blocks: its looks are
    the planned looks that every machine reached, each of the first rounds
    of every machine's (heapbench.blocks), then one of all their rounds at
    the next planned look's share; with the same spending on all, each
    share is spent once, and the union bound holds as for one machine."""
    documents = [export.from_data(pair.document)] + [
        export.from_data(other["document"]) for other in pair.other_machines]
    per_machine = [stats.looks(d.runs, d.settings.sequential, d.settings.spending)
                   for d in documents]
    if len(documents) == 1:
        return per_machine[0]
    if len({json.dumps(d.settings.spending) for d in documents}) > 1 or \
            any(not d.settings.sequential for d in documents):
        raise ValueError("%s, %s: measured on several machines with other designs"
                         % (pair.setting, pair.step))
    common = min(sum(1 for look in sequential.planned_looks()
                     if look <= len(stats.paired_rounds(d.runs))) for d in documents)
    found = [(per_machine[0][j][0],
              {phase: blocks.Blocked(looks[j][1][phase] for looks in per_machine)
               for phase in PHASES})
             for j in range(common)]
    if any(len(looks) > common for looks in per_machine):
        # The last look, of every machine's rounds: it spends the share of
        # the next planned look, which no look of the blocks together has.
        shares = documents[0].settings.spending or sequential.SPENDING
        found.append((shares[common], {phase: blocks.Blocked(looks[-1][1][phase]
                                                             for looks in per_machine)
                                       for phase in PHASES}))
    return found


def correct(study, q=false_discovery.Q):
    """Sets every timed pair's ratios and p-values from its runs, with the
    error control of the whole study (heapbench.false_discovery): one
    hypothesis per phase of each timed pair, calibration pairs included, so
    that a difference the instrument makes up is counted as the false
    discovery it is. A pure function of the recorded runs."""
    hypotheses = []  # (pair, phase, looks)
    for pair in study.pairs:
        if not pair.timed:
            continue
        looks = pair_looks(pair)
        for phase in PHASES:
            phase_looks = [(share, logs[phase]) for share, logs in looks]
            hypotheses.append((pair, phase, phase_looks))
    p_values = [false_discovery.sequential_p(looks) for _, _, looks in hypotheses]
    called, alpha = false_discovery.study_levels(p_values, q)
    for i, ((pair, phase, looks), p) in enumerate(zip(hypotheses, p_values)):
        estimate, low, high = false_discovery.interval(looks, alpha)
        n = blocks.size(looks[-1][1]) if looks else 0
        if i not in called:
            word = Verdict.INCONCLUSIVE
        else:
            word = Verdict.FASTER if high < 0 else Verdict.SLOWER
        pair.p_values[phase] = p
        pair.ratios[phase] = stats.Ratio(
            n=n, zero_times_excluded=0, median=math.exp(estimate) if n else math.nan,
            low=math.exp(low), high=math.exp(high), coverage=1 - alpha, verdict=word,
            more_rounds=None, confidence=1 - alpha)
    study.error_control = {"method": "Benjamini-Hochberg", "false_discovery_rate": q,
                           "hypotheses": len(hypotheses), "called": len(called),
                           "interval_confidence": 1 - alpha}
    return study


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


def machine_tag():
    """The machine in a file name: its CPU model and core count, as letters,
    digits and dashes."""
    env = environment()
    return machine_tag_of({"cpu_model": env.cpu_model, "cores": env.cores})


def compiler_versions():
    return {compiler: provenance.compiler_version(compiler) for compiler in ("g++", "clang++")}


# --------------------------------------------------------------------------
# The results file


RATIO_NUMBERS = ("median", "low", "high")


def from_json(text):
    """A Study from its JSON, every field checked: ValueError (an
    export.ValidationError) names the first that is missing, of the wrong
    type or out of range."""
    return from_data(export.parse(text))


def _ratio(data, where):
    r = export.Reader(data, where)
    # null stands for what JSON has no number for: no interval's ends.
    numbers = {key: r.number(key, optional=True, maximum=1e7) for key in RATIO_NUMBERS}
    numbers = {key: math.nan if value is None else value for key, value in numbers.items()}
    verdict = r.get("verdict", (str,))
    if verdict not in VERDICTS:
        raise export.ValidationError("%s.verdict: %r, not one of %s"
                                     % (where, verdict, ", ".join(VERDICTS)))
    verdict = Verdict(verdict)
    return stats.Ratio(n=r.integer("n"), zero_times_excluded=r.integer("zero_times_excluded"),
                       coverage=r.number("coverage", maximum=1.0), verdict=verdict,
                       more_rounds=r.integer("more_rounds", optional=True),
                       confidence=r.number("confidence", optional=True, maximum=1.0,
                                           default=stats.CONFIDENCE),
                       decided_after=r.integer("decided_after", optional=True), **numbers)


def _phases(data, where):
    """{phase: value} of an object whose keys must be phases."""
    export.Reader(data, where)
    for phase in data:
        if phase not in PHASES:
            raise export.ValidationError("%s: %r is not a phase (%s)"
                                         % (where, phase, ", ".join(PHASES)))
    return data


COUNT_KEYS = tuple(key for key, _ in COUNT_FIELDS)


def _counts(data, where):
    """{phase: {measure: exact B/A, or null where A counted none}}, checked."""
    for phase, measures in _phases(data, where).items():
        r = export.Reader(measures, "%s.%s" % (where, phase))
        for key in measures:
            if key not in COUNT_KEYS:
                raise export.ValidationError("%s.%s: %r is not a count (%s)"
                                             % (where, phase, key, ", ".join(COUNT_KEYS)))
            r.number(key, optional=True, maximum=ranges.MAX_INTEGER)
    return data


def _machine(data, where="machine"):
    r = export.Reader(data, where)
    r.get("cpu_model", (str,))
    r.integer("cores", optional=True, minimum=1)
    r.get("host", (str,), optional=True)
    return data


def _other_machines(data, where):
    for i, item in enumerate(data):
        r = export.Reader(item, "%s[%d]" % (where, i))
        _machine(r.get("machine", (dict,)), "%s[%d].machine" % (where, i))
        export.from_data(r.get("document", (dict,)))
    return data


def _pair(data, index, schema):
    where = "pairs[%d]" % index
    r = export.Reader(data, where)
    role = r.get("role", (str,), optional=True, default=Role.LADDER.value)
    if role not in [each.value for each in Role]:
        raise export.ValidationError("%s.role: %r, not one of %s"
                                     % (where, role, ", ".join(each.value for each in Role)))
    ratios = _phases(r.get("ratios", (dict,)), where + ".ratios")
    p_values = _phases(r.get("p_values", (dict,), optional=True, default={}),
                       where + ".p_values")
    p = export.Reader(p_values, where + ".p_values")
    document = r.get("document", (dict,), optional=schema != SCHEMAS[0])
    if document:
        export.from_data(document)  # a runner's file, checked by its own reader
    return PairResult(setting=r.get("setting", (str,)), step=r.get("step", (str,)),
                      a=r.get("a", (str,)), b=r.get("b", (str,)),
                      ratios={phase: _ratio(value, "%s.ratios.%s" % (where, phase))
                              for phase, value in ratios.items()},
                      counts=_counts(r.get("counts", (dict,), optional=True, default={}),
                                     where + ".counts") or None,
                      document=document or None,
                      identical=r.get("identical", (str,), optional=True), role=Role(role),
                      p_values={phase: p.number(phase, maximum=1.0) for phase in p_values},
                      machine=_machine(r.get("machine", (dict,)), where + ".machine")
                      if data.get("machine") is not None else None,
                      other_machines=_other_machines(
                          r.get("other_machines", (list,), optional=True, default=[]),
                          where + ".other_machines"))


def from_data(data):
    top = export.Reader(data, "")
    schema = top.get("schema", (str,))
    if schema not in SCHEMAS:
        raise export.ValidationError("schema: %r, not one of %s" % (schema, ", ".join(SCHEMAS)))
    settings = top.get("settings", (dict,))
    s = export.Reader(settings, "settings")
    names = s.get("settings", (list,))
    if not names or not all(isinstance(name, str) for name in names):
        raise export.ValidationError("settings.settings: expected a list of preset names")
    s.number("margin_percent", maximum=100.0)
    s.integer("rounds", optional=True)
    s.number("budget_seconds", optional=True)
    if s.get("allocation", (str,), optional=True):
        s.number("minutes")
    cpus = s.get("cpus", (list,), optional=True, default=[])
    if not all(isinstance(cpu, int) and not isinstance(cpu, bool) and cpu >= 0 for cpu in cpus):
        raise export.ValidationError("settings.cpus: expected a list of CPU numbers")
    return Study(created=top.get("created", (str,)),
                 machine=_machine(top.get("machine", (dict,))), settings=settings,
                 pairs=[_pair(item, i, schema)
                        for i, item in enumerate(top.get("pairs", (list,)))],
                 seconds=top.number("seconds"), builds=top.get("builds", (dict,), optional=True,
                                                               default={}),
                 schema=schema, error_control=top.get("error_control", (dict,), optional=True),
                 incomplete=top.get("incomplete", (str,), optional=True))


def to_json(study):
    return json.dumps(export.json_safe(dataclasses.asdict(study)), indent=1,
                      allow_nan=False) + "\n"


# --------------------------------------------------------------------------
# Command line


def write_outputs(study, stem, plot_error):
    """The table, and unless matplotlib is missing, the figures, beside the
    results file's stem."""
    from heapbench import study_report
    files.write(stem + ".md", study_report.markdown(study))
    if plot_error:
        say("figures not written: %s" % plot_error)
        return
    study_report.plot(study, stem + ".png")
    study_report.headline(study, stem + "-headline.png")


def shard_stem(stem, k, n):
    """Where the k-th shard of n of the study at `stem` is written."""
    return "%s-shard-%d-of-%d" % (stem, k, n)


def outputs_of(stem, inputs=(), results=True, shards=0):
    """The files a study writes at `stem`, its results file among them
    unless `results` is False, and the files of its `shards` beside it:
    checked, and ready to be locked."""
    paths = {"results": stem + ".json"} if results else {}
    paths.update({"table": stem + ".md", "figure": stem + ".png",
                  "headline figure": stem + "-headline.png"})
    paths.update({"shard %d" % k: shard_stem(stem, k, shards) + ".json"
                  for k in range(1, shards + 1)})
    return files.Outputs(paths, inputs)


def report_again(path):
    """Reads a saved study and writes its table and figures again; a study
    of the current schema has its error control computed again from its runs."""
    from heapbench import matplotlib_env, study_report
    try:
        with open(path) as f:
            study = from_json(f.read())
        if study.schema == SCHEMA:
            correct(study)
    except (OSError, ValueError) as error:
        say("cannot read %s: %s" % (path, error))
        return 2
    stem = path[:-len(".json")] if path.endswith(".json") else path
    try:
        outputs = outputs_of(stem, [path], results=False)
    except files.OutputError as error:
        say(str(error))
        return 2
    plot_error = matplotlib_env.ensure_matplotlib()
    try:
        with outputs:
            write_outputs(study, stem, plot_error)
    except OSError as error:
        say("%s: %s" % ("not written" if isinstance(error, files.OutputError)
                        else "could not write the table or figures", error))
        return 2 if isinstance(error, files.OutputError) else 1
    sys.stdout.write(study_report.markdown(study))
    return 1 if plot_error else 0


def default_workers(available):
    """Every CPU of `available` but CPU 0, where the system's own work goes:
    measured beside each other, they move no ratio by as much as 1%
    (runner_error.py corun, docs/noise.md), and give K times the rounds."""
    return max(1, len([cpu for cpu in available if cpu != 0]))


def make_parser():
    parser = arguments.Parser(
        prog="study.py", one_line=True,
        description="Which style is faster, and why: the runner's ladder of one-change pairs "
        "under each compiler setting, timed and counted, its verdicts corrected together.")
    parser.add_argument("--settings", nargs="+", choices=SETTINGS, default=list(SETTINGS),
                        help="compiler settings (CMake presets) of the style axis (default: "
                             "all four)")
    parser.add_argument("--axis", choices=[axis.value for axis in Axis], default="style",
                        help="style: the ladder from node to class under each compiler "
                             "setting (the default); setup: allocators, huge pages, linking "
                             "and profile feedback at %s, each against the default build"
                             % setups.BASE_PRESET)
    parser.add_argument("--setups", nargs="+", choices=list(setups.BY_NAME),
                        default=list(setups.BY_NAME),
                        help="with --axis setup: the setups to time (default: all)")
    parser.add_argument("--minutes", type=arguments.positive_minutes, default=None,
                        help="minutes of wall time for the timed rounds, shared out among "
                             "the pairs still unresolved, the widest first (default %g, or "
                             "%g for --axis setup)"
                             % (DEFAULT_MINUTES, DEFAULT_SETUP_MINUTES))
    parser.add_argument("--rounds", type=arguments.whole_number(MIN_ROUNDS), default=None,
                        help="a fixed number of rounds per pair instead of the sequential "
                             "design, at least %d, which the fewest that give an interval "
                             "(%d with --quick)" % (MIN_ROUNDS, QUICK_ROUNDS))
    parser.add_argument("--cpu", type=arguments.available_cpu, default=None,
                        help="the CPU every timed run is pinned to (default: the last one); "
                             "with --workers, the first of them")
    parser.add_argument("--workers", type=arguments.whole_number(1), default=None,
                        help="time this many pairs at once, each on a CPU of its own (its two "
                             "programs one after the other on it), on the highest-numbered "
                             "CPUs (default: every CPU but CPU 0, at least one)")
    parser.add_argument("--margin", type=arguments.margin_percent,
                        default=runner.DEFAULT_MARGIN_PERCENT,
                        help="margin in percent, drawn for reference (default %g)"
                             % runner.DEFAULT_MARGIN_PERCENT)
    parser.add_argument("--no-counts", action="store_true", help="time only; count nothing")
    parser.add_argument("--quick", action="store_true",
                        help="one setting (gcc-o3), %d rounds per pair: a check that it all "
                             "runs, not a result" % QUICK_ROUNDS)
    parser.add_argument("--out", default=os.path.join(build.ROOT, "bench", "results"),
                        help="folder for the results (default bench/results)")
    parser.add_argument("--report", metavar="STUDY.json",
                        help="run nothing: write the table and figures of a saved study "
                             "again, beside it")
    parser.add_argument("--shard", type=arguments.shard, metavar="K/N",
                        help="time only the K-th of N shares of the pairs, for N machines "
                             "that run the study at once; merge their files with --merge")
    parser.add_argument("--merge", nargs="+", metavar="STUDY.json",
                        help="run nothing: merge the results files of shards (or of the "
                             "same study on several machines) into one study in --out")
    parser.add_argument("--dask", metavar="SCHEDULER",
                        help="run the shards on a Dask cluster, one shard per worker: a "
                             "scheduler's address, or 'local' for --workers worker processes "
                             "here; writes every shard's file and the merged study")
    return parser


def main(argv=None, program=None):
    """study.py's exit status: 0 when the study ran and every output was
    written; 1 when a build, a count or a run failed, or a figure could not
    be drawn (what was measured is still saved); 2 for a usage error, an
    output that cannot be written or is being written by another study, or
    a bad results file, in which case nothing runs; 128 + the signal number
    when SIGINT, SIGTERM or SIGHUP stopped it, every pair measured before
    the signal saved."""
    parser = make_parser()
    args = parser.parse_args(argv)
    if args.report:
        return report_again(args.report)
    if args.merge:
        return merge_files(args.merge, args.out)
    if args.dask and args.shard:
        parser.error("--dask runs every shard: give it no --shard")
    axis = Axis(args.axis)
    if args.quick:
        args.settings = list(QUICK_SETTINGS)
        args.rounds = args.rounds or QUICK_ROUNDS
    if axis is Axis.SETUP:
        if setups.DEFAULT.name not in args.setups:
            args.setups.insert(0, setups.DEFAULT.name)  # every setup is read against it
        args.settings = args.setups
    if args.minutes is None:
        args.minutes = DEFAULT_SETUP_MINUTES if axis is Axis.SETUP else DEFAULT_MINUTES
    if not args.no_counts and counts.valgrind_missing():
        parser.error(counts.valgrind_missing() + "; or pass --no-counts")
    available = os.sched_getaffinity(0)
    if args.workers is None:
        args.workers = default_workers(available)
    if args.workers > len(available):
        parser.error("--workers %d: this process may use only %d CPUs"
                     % (args.workers, len(available)))
    cpus = workers.last_cpus(args.workers, available)
    if args.cpu is not None:
        cpus = [args.cpu] + [cpu for cpu in cpus if cpu != args.cpu][:args.workers - 1]
    args.cpus = cpus
    stem = os.path.join(args.out, "%s-%s-%s" % ("setups" if axis is Axis.SETUP else "study",
                                                datetime.date.today().isoformat(),
                                                machine_tag()))
    if args.shard:
        stem = shard_stem(stem, *args.shard)
    if args.dask:
        from heapbench import engine
        missing = engine.engine_missing()
        if missing:
            parser.error(missing)
        return run_on_dask(args, argv if argv is not None else sys.argv[1:], stem,
                           program or os.path.join(build.ROOT, "tools", "study.py"))
    try:
        files.make_folder(args.out, "--out")
        outputs = outputs_of(stem)
    except files.OutputError as error:
        parser.error(str(error))
    from heapbench import matplotlib_env
    plot_error = matplotlib_env.ensure_matplotlib()
    count = (len(setups.plan(args.settings)) if axis is Axis.SETUP
             else len(plan(args.settings)))
    say("%d %s, %d pairs: about %.0f minutes" % (
        len(args.settings), "setups" if axis is Axis.SETUP else "settings", count,
        (count * 2.2 * (args.rounds + 1) / 60 / len(cpus) if args.rounds else args.minutes)
        + 5))
    previous = process.handle_stopping_signals()
    try:
        with outputs:
            return _run_and_save(args, axis, stem, plot_error)
    except files.OutputError as error:  # another study holds the lock
        say(str(error))
        return 2
    finally:
        process.restore_signals(previous)


def _run_and_save(args, axis, stem, plot_error):
    from heapbench import study_report
    kept = []

    def save(study):
        correct(study)
        files.write(stem + ".json", to_json(study))
        kept[:] = [study]

    def save_what_was_kept(why):
        """Saves the pairs measured so far, with `why` they are all; no
        second signal interrupts that."""
        if not kept:
            say("%s before any pair was measured: nothing saved" % why)
            return
        for signum in process.STOPPING_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        study = kept[0]
        timed = sum(1 for pair in study.pairs if pair.timed)
        study.incomplete = "%s after %d pairs (%d timed)" % (why, len(study.pairs), timed)
        try:
            save(study)
            write_outputs(study, stem, plot_error)
        except OSError as error:
            say("could not save the study: %s" % error)
            return
        say("%s: the %d pairs measured are kept in %s.json (report them again with "
            "--report)" % (why, len(study.pairs), stem))

    try:
        study = run(build.ROOT, args.settings, args.cpus, args.margin, rounds=args.rounds,
                    minutes=args.minutes, with_counts=not args.no_counts, axis=axis,
                    on_pair=save, shard=args.shard)
    except (KeyboardInterrupt, process.Interrupted) as interruption:
        signum = getattr(interruption, "signum", signal.SIGINT)
        save_what_was_kept("interrupted by %s" % signal.Signals(signum).name)
        return 128 + signum
    except (build.MissingTool, build.BuildFailed, counts.CountError, RuntimeError) as error:
        say(str(error))
        save_what_was_kept("stopped by a failure")
        return 1
    except OSError as error:  # a save after a pair (a full disk, say): the last one stands
        say("could not save %s.json: %s; it holds the pairs of its last save"
            % (stem, error.strerror or error))
        return 1
    try:
        save(study)
        write_outputs(study, stem, plot_error)
    except OSError as error:
        say("could not write the results: %s" % error)
        return 1
    sys.stdout.write(study_report.markdown(study))
    say("wrote %s.json, .md%s in %.0f minutes" % (
        stem, "" if plot_error else ", .png and -headline.png", study.seconds / 60))
    return 1 if plot_error else 0


# Options a shard run on a worker gets from the engine, not from the user.
ENGINE_OPTIONS = {"--dask": 1, "--out": 1, "--cpu": 1, "--workers": 1, "--shard": 1}


def shard_argv(argv):
    """The user's options, less those the engine sets for each shard."""
    kept, skip = [], 0
    for word in argv:
        if skip:
            skip -= 1
            continue
        name = word.split("=", 1)[0]
        if name in ENGINE_OPTIONS:
            skip = 0 if "=" in word else ENGINE_OPTIONS[name]
            continue
        kept.append(word)
    return kept


def _save_merged(studies, names, stem):
    """Merges `studies`, writes the merged study and its table and figures
    at `stem`, whose outputs the caller holds locked: the exit status."""
    from heapbench import matplotlib_env, merge, study_report
    try:
        merged = merge.merge(studies, names)
    except (ValueError, merge.MergeError) as error:
        say("cannot merge: %s" % error)
        return 2
    plot_error = matplotlib_env.ensure_matplotlib()
    try:
        files.write(stem + ".json", to_json(merged))
        write_outputs(merged, stem, plot_error)
    except OSError as error:
        say("not written: %s" % error)
        return 2 if isinstance(error, files.OutputError) else 1
    sys.stdout.write(study_report.markdown(merged))
    say("merged %d files (%d pairs, %d machines) into %s.json"
        % (len(studies), len(merged.pairs), len(merge.machines(merged)), stem))
    return 1 if plot_error or merged.incomplete else 0


def merge_files(paths, out):
    """study.py --merge: reads every file, merges them into --out."""
    studies = []
    for path in paths:
        try:
            with open(path) as f:
                studies.append(from_json(f.read()))
        except (OSError, ValueError) as error:
            say("cannot read %s: %s" % (path, error))
            return 2
    tag = "-".join(sorted({machine_tag_of(s.machine) for s in studies}))
    stem = os.path.join(out, "%s-%s-%s-merged" % (
        "setups" if studies[0].settings.get("axis") == Axis.SETUP.value else "study",
        datetime.date.today().isoformat(), tag))
    try:
        files.make_folder(out, "--out")
        outputs = outputs_of(stem, paths)
        with outputs:
            return _save_merged(studies, paths, stem)
    except files.OutputError as error:  # refused, or another study holds the lock
        say(str(error))
        return 2


def machine_tag_of(machine):
    """machine_tag of a recorded machine."""
    words = "".join(c if c.isalnum() else " " for c in (machine.get("cpu_model") or
                                                         "unknown cpu").lower())
    return "-".join(words.split() + ["%d" % (machine.get("cores") or 0), "cores"])


def run_on_dask(args, argv, stem, study_py):
    """study.py --dask: every shard on a worker of the cluster, run by the
    program `study_py`, each shard's file kept beside the merged study."""
    from heapbench import engine
    try:
        files.make_folder(args.out, "--out")
    except files.OutputError as error:
        say(str(error))
        return 2
    previous = process.handle_stopping_signals()
    try:
        outcomes = engine.run_shards(args.dask, args.workers, study_py, shard_argv(argv), say)
    except engine.EngineMissing as error:
        say(str(error))
        return 2
    except (KeyboardInterrupt, process.Interrupted) as interruption:
        signum = getattr(interruption, "signum", signal.SIGINT)
        say("interrupted by %s: nothing merged"
            % signal.Signals(signum).name)
        return 128 + signum
    finally:
        process.restore_signals(previous)
    studies, names, texts, status = [], [], [], 0
    for outcome in outcomes:
        if outcome.exit_status != 0:
            status = 1
            say("shard %d failed (exit status %d) on worker %s: %s" % (
                outcome.shard, outcome.exit_status, outcome.worker,
                outcome.stderr_tail.strip().splitlines()[-1:] or "no message"))
        if outcome.results is None:
            continue
        try:
            studies.append(from_json(outcome.results))
        except ValueError as error:
            say("shard %d wrote no valid study: %s" % (outcome.shard, error))
            status = 1
            continue
        names.append(shard_stem(stem, outcome.shard, len(outcomes)) + ".json")
        texts.append(outcome.results)
    if not studies:
        say("no shard wrote a study")
        return 1
    try:
        with outputs_of(stem, shards=len(outcomes)):
            for name, text in zip(names, texts):
                files.write(name, text)
            return max(status, _save_merged(studies, names, stem))
    except OSError as error:  # refused, another study holds the lock, or a full disk
        say("not written: %s" % error)
        return 2 if isinstance(error, files.OutputError) else 1
