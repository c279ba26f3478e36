"""A comparison's runs: each program run once per slot of the schedule, each
run recorded, and every completed run handed on at once so that it can be
saved before the next one starts. The programs run at a raised priority
(nice -20) where the runner may set it (as root): it cuts the preemptions of
a run on a shared machine from some hundreds to a few. The sequential design
(heapbench.statistics.sequential) stops at the first look where every phase is decided,
or once its time budget is spent."""

import datetime
import os
import time

from heapbench.measure import memory_probe, process, report_line, schedule
from heapbench.measure.environment import environment, load_average
from heapbench.records import files
from heapbench.records.model import (Document, impossible, LABELS, phases_of, Run,
                                     Settings)
from heapbench.records.vocabulary import Verdict
from heapbench.statistics import sequential, stats


RAISED_NICENESS = -20
# The defaults of every comparison: the runner's, the study's and the simulation's.
DEFAULT_MARGIN_PERCENT = 2.0  # the equivalence margin
DEFAULT_TIMEOUT_SECONDS = 120.0  # per run


def niceness():
    """The niceness to run the programs at: raised where allowed, else None."""
    return RAISED_NICENESS if process.can_raise_priority() else None


def run_program(program, timeout, cpu=None, round_number=0, label="A", nice=None, probe=None,
                arguments=(), any_phases=False):
    """Runs `program` once, with `arguments`, and returns its Run; a failure
    is a Run too. With `probe` (a built memory_probe), the memory's speed is
    read on the same CPU just before, into the run's probe_ns. Its output
    is the heap's report, or with `any_phases` any phases a program of one's
    own prints (report_line.parse_phases)."""
    probe_ns, probe_error = memory_probe.read(probe, cpu, nice) if probe else (None, None)
    outcome = process.run([program, *arguments], timeout, cpu, nice=nice)
    stdout = outcome.stdout.decode(errors="replace")
    stderr = outcome.stderr.decode(errors="replace")
    times, error = (None, None), outcome.failure
    if error is None:
        if outcome.signal is not None:
            error = "killed by signal %d (%s)" % (outcome.signal,
                                                  process.signal_name(outcome.signal))
        elif outcome.exit_status != 0:
            error = "exit status %d" % outcome.exit_status
        elif outcome.stderr_bytes:
            error = "wrote to standard error"
        elif outcome.stdout_bytes > len(outcome.stdout):
            error = "printed %d bytes, far more than a report" % outcome.stdout_bytes
        else:
            try:
                printed = (report_line.parse_phases(stdout) if any_phases else
                           dict(zip(report_line.LABELS, report_line.parse_report(stdout))))
            except report_line.ReportError as bad:
                error = str(bad)
    phases = None
    if error is None:
        if list(printed) == list(report_line.LABELS):
            times = tuple(printed.values())
        else:
            phases = printed
    run = Run(round=round_number, warmup=round_number == 0, label=label, program=program,
              ok=error is None, insert=times[0], deletemax=times[1], phases=phases,
              wall_seconds=outcome.wall_seconds, max_rss_kib=outcome.max_rss_kib,
              exit_status=outcome.exit_status, signal=outcome.signal, stdout=stdout,
              stderr=stderr, stdout_bytes=outcome.stdout_bytes,
              stderr_bytes=outcome.stderr_bytes, error=error, cpu=cpu, left=outcome.left,
              probe_ns=probe_ns, probe_error=probe_error, **usage_fields(outcome))
    return without_impossible_numbers(run)


def without_impossible_numbers(run):
    """`run`, or, where one of its numbers is one no real run gives (a clock
    that stepped back, say), a failed run that says which, that number left
    out (a wall time as 0, which a file must hold): what a results file's
    reader would refuse is a failed run, said when it is measured, never a
    file that cannot be read back."""
    wrong = impossible(run)
    if not wrong:
        return run
    run.ok, run.insert, run.deletemax, run.phases = False, None, None, None
    run.error = "a number no real run gives (did a clock step back?): %s" % "; ".join(
        "%s: %s" % item for item in wrong.items())
    for name in wrong:
        if not name.startswith("phases."):
            setattr(run, name, 0.0 if name == "wall_seconds" else None)
    return run


def usage_fields(outcome):
    usage = outcome.usage
    if usage is None:
        return {}
    return dict(user_seconds=usage.user_seconds, system_seconds=usage.system_seconds,
                voluntary_switches=usage.voluntary_switches,
                involuntary_switches=usage.involuntary_switches,
                minor_faults=usage.minor_faults, major_faults=usage.major_faults,
                niced=outcome.niced)


def new_document(programs, rounds, margin_percent, cpu, timeout, budget_seconds=None,
                 spending=None):
    """A comparison not yet run: of `rounds` rounds (a fixed design), or with
    `rounds` None, sequential within `budget_seconds`, its looks spending
    `spending` (sequential.SPENDING where None)."""
    design = rounds is None
    return Document(
        created=datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        programs=dict(zip(LABELS, programs)),
        settings=Settings(rounds=sequential.MAX_ROUNDS if design else rounds,
                          warmup_rounds=schedule.WARMUP_ROUNDS,
                          order=schedule.ORDER_NAME, margin_percent=margin_percent, cpu=cpu,
                          timeout_seconds=timeout, sequential=design,
                          budget_seconds=((budget_seconds or sequential.DEFAULT_BUDGET_SECONDS)
                                          if design else None),
                          spending=list(spending) if spending else None),
        environment=environment(), runs=[])


def stop_reason(document, done, elapsed_seconds):
    """Why the sequential design stops after `done` complete rounds and
    `elapsed_seconds` of them, or None to go on: every phase decided at a
    planned look, or the budget spent."""
    settings = document.settings
    if sequential.is_look(done):
        ratios = stats.ratios(document.runs, settings.margin_percent / 100,
                              sequential_design=True, identical=document.identical,
                              spending=settings.spending, phases=document.phase_names())
        if all(r.verdict != Verdict.INCONCLUSIVE for r in ratios.values()):
            return "every phase decided at the look after %d rounds" % done
    if elapsed_seconds >= settings.budget_seconds:
        return "the time budget of %g s was spent after %d rounds" % (settings.budget_seconds,
                                                                      done)
    return None


class SaveFailed(Exception):
    """`on_run` could not save the runs (a full disk, say): measuring on
    would measure runs that cannot be kept."""




class ProgramFiles:
    """Whether the programs a comparison runs are still the files its first
    runs ran: a program replaced on disk between two rounds would make one
    comparison of two programs' runs. The file's SHA-256 is what counts,
    recorded in every run (so that a comparison measured in stages is held
    to its first), and read again only when the file's status has changed.
    A program that is gone is not taken for changed: its run fails, and
    says so."""

    def __init__(self, document):
        self.programs = document.programs
        self.status = {}
        first = {}
        for run in document.runs:
            first.setdefault(run.label, run.sha256)
        self.sha256 = {label: first.get(label) or self._hash(label) for label in self.programs}

    def _status(self, label):
        try:
            found = os.stat(self.programs[label])
        except OSError:
            return None
        return found.st_dev, found.st_ino, found.st_size, found.st_mtime_ns, found.st_ctime_ns

    def _hash(self, label):
        self.status[label] = self._status(label)
        try:
            return files.sha256(self.programs[label])
        except OSError:
            return None

    def changed(self):
        """What changed since the first runs, as a sentence, or None."""
        for label, recorded in self.sha256.items():
            status = self._status(label)
            if status is None or status == self.status.get(label):
                continue
            now = self._hash(label)
            if now is not None and recorded is not None and now != recorded:
                return ("%s changed on disk (%s: its SHA-256 is %s..., where the comparison's "
                        "first runs ran %s...)" % (label, self.programs[label], now[:12],
                                                   recorded[:12]))
            self.sha256[label] = recorded or now
        return None


def this_stage(runs):
    """The stage a call of measure on a comparison with `runs` measures in:
    0 for the first, one more than the last for each call after; None
    after runs of a file that recorded none."""
    stages = [run.stage for run in runs]
    if not stages:
        return 0
    return None if None in stages else max(stages) + 1


def same_phases(document, run):
    """Sets the comparison's phases from its first run that ended well, and
    fails `run` where it printed others: the two programs are compared
    phase by phase, so both print the same ones, every run."""
    if not run.ok:
        return
    printed = phases_of(run)
    if not any(other.ok for other in document.runs):
        document.phases = None if run.phases is None else printed
        return
    if printed != document.phase_names():
        what = ("%s, timed whole" % report_line.NOTHING if run.phases == {} else
                "printed the phases %s" % ", ".join(printed))
        run.ok, run.insert, run.deletemax, run.phases = False, None, None, None
        run.error = "%s, where the comparison's first run printed %s" % (
            what, ", ".join(document.phase_names()))


def measure(document, on_run=lambda document: None, progress=None, stop=stop_reason,
            probe=None, any_phases=False):
    """Runs the schedule into `document.runs`, calling `on_run` after every
    run, each after a reading of `probe` where one is given (run_program).
    With `any_phases`, the programs are one's own: the first run that ends
    well sets the phases (`document.phases`, model.phases_of), and every
    run after it must print the same ones (same_phases).
    A sequential design ends when `stop` (stop_reason's arguments and
    answer) gives a reason; a document that has rounds already goes on from
    the next one (the study measures its pairs in stages). Stops at the first failed run, at a SaveFailed
    from `on_run`, or at SIGINT, SIGTERM or SIGHUP, with `document.failure`
    saying why; returns the signal number that stopped it, or None."""
    settings = document.settings
    same_files = ProgramFiles(document)
    previous = process.handle_stopping_signals()
    stopped_by = None
    nice = niceness()
    started = None
    first = max((run.round for run in document.runs), default=0) + 1
    stage = this_stage(document.runs)
    try:
        for round_number, order in schedule.schedule(settings.rounds, first):
            if started is None and round_number >= 1:
                started = time.monotonic()  # the budget counts from the first measured round
            elif settings.sequential and round_number > first:
                document.ended = stop(document, round_number - 1, time.monotonic() - started)
                if document.ended:
                    break
            changed = same_files.changed()
            if changed:
                document.failure = "%s before %s: the rounds before it are kept" % (
                    changed, "the warm-up round" if round_number == 0 else
                    "round %d" % round_number)
                return None
            for label in order:
                run = run_program(document.programs[label], settings.timeout_seconds,
                                  settings.cpu, round_number, label, nice, probe,
                                  document.command(label)[1:], any_phases)
                if any_phases:
                    same_phases(document, run)
                run.sha256, run.stage = same_files.sha256[label], stage
                document.runs.append(run)
                try:
                    on_run(document)
                except SaveFailed as error:
                    document.failure = "stopped after %d runs: %s" % (len(document.runs), error)
                    return None
                if progress:
                    progress.step("warm-up" if round_number == 0 else
                                  "round %d" % round_number if settings.sequential else
                                  "round %d/%d" % (round_number, settings.rounds))
                if not run.ok:
                    document.failure = "%s failed in %s: %s" % (
                        label, "the warm-up round" if round_number == 0 else
                        "round %d" % round_number, run.error)
                    return None
    except process.STOPPED as interruption:
        stopped_by = process.signal_of(interruption)
        document.failure = "interrupted by %s after %d runs" % (
            process.signal_name(stopped_by), len(document.runs))
    finally:
        process.restore_signals(previous)
        if progress:
            progress.finish()
        document.load_average_after = load_average()
    return stopped_by
