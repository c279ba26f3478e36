"""Running a study: building its settings (or setups) and their calibration
copies, counting every program once under callgrind, then timing the pairs
on the CPUs given, in stages of at most allocation.STAGE_ROUNDS rounds
towards each look, with the time going to the pairs still unresolved
(heapbench.statistics.allocation). Every stage is handed back as it ends,
so that whatever stops the study later loses no measured pair."""

import datetime
import json
import os
import platform
import socket
import sys
import threading
import time

from heapbench.measure import counts, process, runner, workers
from heapbench.measure.environment import environment, machine_identity
from heapbench.output import export
from heapbench.programs import build, identity, presets, provenance
from heapbench.records import files
from heapbench.statistics import allocation, false_discovery, sequential, stats
from heapbench.study import setups
from heapbench.study.correction import correct, pooled_levels
from heapbench.study.design import (ALLOCATION, Axis, CALIBRATION, count_ratios, DEFAULT_MINUTES,
                                    IN_PROGRESS, kept_untimed, pair_machine, PairResult, PHASES,
                                    plan, Planned, program_path, PROGRAMS, RESOLUTION, Role, Study,
                                    tier)


# The study's live line, while one is shown on a terminal, and the lock
# that keeps it and the lines said from the pairs' threads apart.
_live = {"text": ""}
_said = threading.Lock()


def say(text):
    with _said:
        shown = _live["text"]
        if shown:  # the line said goes above the live line, which stays last
            sys.stderr.write("\r" + " " * len(shown) + "\r")
        sys.stderr.write("study: %s\n%s" % (text, shown))
        sys.stderr.flush()


def terminal_width():
    """The columns of the terminal the study's stderr is, read anew at each
    update (a window resized mid-study); 0 where it has no size."""
    try:
        return os.get_terminal_size(sys.stderr.fileno()).columns
    except (OSError, ValueError):
        return 0


def fit(forms, width):
    """The first of `forms` (longest first) that fits a terminal `width`
    wide, or the last one cut: a line in the last column would wrap on some
    terminals, and each update would then add a row."""
    if width <= 0:
        return forms[0]
    for text in forms:
        if len(text) < width:
            return text
    return forms[-1][:width - 1]


class LiveLine:
    """On a terminal, one line that the study keeps current as every run
    ends: the pairs done, the runs measured, the time left. Elsewhere (a
    log) nothing: the line said at each stage is the log's progress."""

    def __init__(self, standings, deadline, total_runs=None, clock=time.monotonic):
        self.standings, self.deadline, self.total = standings, deadline, total_runs
        self.clock = clock
        self.shown = sys.stderr.isatty()
        self.runs = 0
        self.started = clock()

    def step(self, _round_text=None):
        if not self.shown:
            return
        with _said:
            self.runs += 1
            now = self.clock()
            if self.total:
                left = (now - self.started) / self.runs * max(0, self.total - self.runs)
            else:
                left = max(0.0, self.deadline - now)
            done = sum(1 for standing in self.standings.values() if standing.stopped)
            time_left = "%.0f min" % (left / 60) if left >= 90 else "%.0f s" % left
            text = fit(["study: %d of %d pairs done, %d runs measured, about %s left" % (
                done, len(self.standings), self.runs, time_left),
                "%d/%d pairs, %d runs, %s left" % (done, len(self.standings), self.runs,
                                                   time_left)], terminal_width())
            sys.stderr.write("\r" + text + " " * max(0, len(_live["text"]) - len(text)))
            sys.stderr.flush()
            _live["text"] = text

    def finish(self):
        """A stage's end: the line stays until the study's (close)."""

    def close(self):
        with _said:
            if _live["text"]:
                sys.stderr.write("\r" + " " * len(_live["text"]) + "\r")
                sys.stderr.flush()
            _live["text"] = ""


def make_calibration_copy(root, setting):
    """Copies the class program to where the calibration pair expects it."""
    source = program_path(root, setting, CALIBRATION[1])
    copy = program_path(root, setting, CALIBRATION[2])
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    files.copy(source, copy)


def prepare_style(root, settings, steps=None):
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
    return plan(settings, steps), programs, builds, {}


def memory_probe(root):
    """Builds the memory-speed probe every timed run is preceded by, and
    gives its path; None would time the runs unprobed."""
    return build.memory_probe(root)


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
    binary, or the same machine code, run in the same environment and
    started the same way. A program run under another allocator or tunable,
    or with another layout of its address space, is another program."""
    def same(pair):
        a, b = programs[pair.a], programs[pair.b]
        if a.environment != b.environment or a.launcher != b.launcher:
            return None
        return identity.same_code(a.binary, b.binary)
    return {pair: same(pair) for pair in planned}


def count_programs(programs, keys, clock):
    """{key: ProgramCounts} of every program in `keys`, counted in parallel
    through heapbench.measure.workers, which stops every counting run when
    one fails or a signal comes. Its slots are not CPUs to pin to: a count
    does not depend on where it runs. A line for each count done, so that a
    log shows the minutes of counting going on."""
    slots = max(1, min(len(keys), (os.cpu_count() or 2) - 1))
    found = {}

    def work(key, _slot):
        found[key] = counts.count(programs[key].binary, clock,
                                  environment=programs[key].environment)
        say("counted %s %s (%d of %d)" % (key + (len(found), len(keys))))
        return False

    workers.run_on(list(range(slots)), list(keys), work)
    return {key: found[key] for key in keys}


def in_shard(timed, shard):
    """The timed pairs of `shard` (k, n): every n-th, from the k-th (1-based)."""
    if shard is None:
        return list(timed)
    k, n = shard
    return [pair for i, pair in enumerate(timed) if i % n == k - 1]


def run(root, settings, cpus, margin_percent, rounds=None, minutes=DEFAULT_MINUTES,
        with_counts=True, axis=None, on_pair=None, shard=None, steps=None):
    """Builds, counts and times a whole study: of the style across
    `settings`, or with `axis` Axis.SETUP, of the setups named in `settings`.
    Its pairs are timed on `cpus`, one pair on each at a time
    (heapbench.measure.workers). With `rounds`, every pair has that many (a fixed
    design); else each is sequential, and the pairs share `minutes` of
    wall time on the CPUs (heapbench.statistics.allocation). `on_pair(study,
    results, index)` is called after every stage of a pair with the study so
    far, whose `incomplete` says so, every planned pair's result and the
    index of the one that changed, so that no measured stage is lost to what
    stops the study later. While the pairs are timed, the study itself runs
    off their CPUs (process.off_cpus; settings.driver_cpus). With `shard`
    (k, n), only the k-th of n shares of the timed pairs
    is timed (in_shard), for studies that several machines run at once and
    merge. With `steps`, the style study's plan has those ladder steps only
    (design.plan). A signal that stops a pair's runs raises process.Interrupted."""
    axis = axis or Axis.STYLE
    started = time.monotonic()
    if axis is Axis.SETUP:
        planned, programs, builds, skipped = prepare_setups(root, settings)
    else:
        planned, programs, builds, skipped = prepare_style(root, settings, steps)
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
    probe = memory_probe(root)
    env = environment()
    study = Study(
        created=datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        machine={"host": socket.gethostname(), "cpu_model": env.cpu_model, "cores": env.cores,
                 "platform": platform.platform(), "compilers": compiler_versions(),
                 **machine_identity()},
        settings={"axis": axis.value,
                  "settings": [setups.BASE_PRESET] if axis is Axis.SETUP else list(settings),
                  "setups": list(settings) if axis is Axis.SETUP else [], "skipped": skipped,
                  "rounds": rounds, "budget_seconds": None, "resolution": RESOLUTION,
                  "minutes": None if rounds else minutes,
                  "allocation": None if rounds else ALLOCATION,
                  "cpu": cpus[0], "cpus": list(cpus), "margin_percent": margin_percent,
                  "counts": with_counts, "steps": list(steps) if steps else None,
                  "shard": "%d/%d" % shard if shard else None,
                  "stage_rounds": None if rounds else allocation.STAGE_ROUNDS,
                  "probe": build.MEMORY_PROBE if probe else None},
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
               counted, same, cpus, margin_percent, rounds, minutes, on_pair, started,
               probe=probe)
    study.pairs = results
    study.seconds = time.monotonic() - started
    study.incomplete = None
    correct(study)
    return study


def time_pairs(study, results, timed, programs, counted, same, cpus, margin_percent, rounds,
               minutes, on_pair, started, clock=time.monotonic, probe=None):
    """Times the pairs `timed` ([(index into results, Planned)]) on `cpus`:
    with `rounds`, each in one stage of that many; else in stages from look
    to look within `minutes` of wall time, as heapbench.statistics.allocation shares
    it. With `probe`, every run is preceded by a reading of the memory's
    speed on its CPU (heapbench.measure.memory_probe). After every stage
    the study so far goes to `on_pair`. The study's
    time is read from `clock`, in seconds; a test gives one of its own, so
    that how far its pairs get does not hang on how busy the machine is."""
    deadline = clock() + (minutes or 0) * 60
    standings = {index: allocation.Standing(tier=tier(pair))
                 for index, pair in timed}
    documents, staged = {}, {}  # index -> its comparison, its looks so far
    hypotheses = len(PHASES) * len(timed)
    saving = threading.Lock()
    kept = [kept_untimed(result.identical, result.role) for result in results]

    def save(index, document):
        """Keeps a pair's rounds so far: the study, in the plan's order."""
        with saving:
            results[index].document = json.loads(export.to_json(document))
            kept[index] = True
            study.pairs = [r for r, k in zip(results, kept) if k]
            study.seconds = time.monotonic() - started
            stopped = sum(1 for s in standings.values() if s.stopped)
            study.incomplete = ("%s: %d of %d timed pairs done" % (IN_PROGRESS, stopped, len(timed))
                                if stopped < len(timed) else None)
            if on_pair:
                on_pair(study, results, index)

    by_index = dict(timed)

    def stage(index, cpu):
        pair, standing = by_index[index], standings[index]
        if standing.rounds and clock() >= deadline:
            standing.stopped = allocation.Stop.out_of_time(standing.rounds)
            documents[index].ended = standing.stopped
            save(index, documents[index])
            return False
        target = rounds or allocation.next_stage(standing.rounds)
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
            "%.0f min left" % max(0.0, (deadline - clock()) / 60)))

        def stop(document, done, elapsed_seconds):
            # Every pair's first look is taken, however late: then every row
            # of the table has an answer.
            if done >= target:
                return ("the look after %d rounds" if rounds or sequential.is_look(done)
                        else "the stage's end after %d rounds") % done
            if standing.rounds and clock() >= deadline:
                return allocation.Stop.out_of_time(done)
            return None

        stopped_by = runner.measure(document, stop=stop, progress=live, probe=probe)
        if stopped_by is not None:
            raise process.Interrupted(stopped_by)
        if document.failure:
            raise RuntimeError("%s, %s: %s" % (pair.setting, pair.step, document.failure))
        done = len(stats.paired_rounds(document.runs))
        out_of_time = clock() >= deadline
        if rounds:
            standing.rounds, standing.stopped = done, "a fixed design of %d rounds" % done
        elif not (sequential.is_look(done) or out_of_time):
            # A stage that ends between two looks: the pair waits for a CPU
            # again, unjudged.
            standing.rounds = done
            document.ended = "paused after %d rounds, before the look at %d" % (
                done, allocation.next_look(done))
        else:
            looks = stats.staged_looks(document.runs, True, document.settings.spending)
            with saving:
                # Every pair's p-values again: the levels' variance pooled
                # over the pairs so far moves with each stage.
                staged[index] = looks
                levels = {phase: pooled_levels(list(staged.values()), phase)
                          for phase in PHASES}
                alpha = allocation.study_alpha(
                    [false_discovery.sequential_p([(share, logs[phase]) for share, logs in each],
                                                  levels[phase])
                     for each in staged.values() for phase in PHASES], hypotheses)
            width, why = allocation.judge([(share, logs["DeleteMax"]) for share, logs in looks],
                                          done, alpha, RESOLUTION,
                                          out_of_time, levels["DeleteMax"])
            standing.rounds, standing.half_width, standing.stopped = done, width, why
            document.ended = why or "paused at the look after %d rounds" % done
        save(index, document)
        return standing.stopped is None

    live = LiveLine(standings, deadline,
                    total_runs=len(timed) * 2 * (rounds + 1) if rounds else None, clock=clock)
    try:
        with process.off_cpus(cpus) as driver_cpus:
            study.settings["driver_cpus"] = driver_cpus
            workers.run_on(cpus, [index for index, _ in timed], stage,
                           rank=lambda index: allocation.rank(standings[index]))
    finally:
        live.close()


def compiler_versions():
    return {compiler: provenance.compiler_version(compiler) for compiler in ("g++", "clang++")}


def default_workers(available):
    """Every CPU of `available` but workers.SYSTEM_CPUS, at least one:
    measured beside each other, the pairs move no ratio by as much as 1%
    (runner_error.py corun, docs/noise.md), and give K times the rounds."""
    return max(1, len(set(available) - workers.SYSTEM_CPUS))
