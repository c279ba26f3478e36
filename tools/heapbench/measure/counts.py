"""Counting what each phase of a program executes, under valgrind's callgrind
with its cache simulator: exact counts, the same at every run of the same
binary, where times are noisy. Counts explain a time; they do not predict
one: a build that executes fewer instructions can still run slower.

The run is split at the clock readings: callgrind dumps its counters each
time NowSeconds is entered, so the second part is the Insert phase and the
fourth the DeleteMax phase, each with one clock reading (some tens of
instructions) besides its million operations.
"""

import concurrent.futures
import glob
import os
import re
import shutil
import tempfile

from heapbench.measure import process, report_line, runner
from heapbench.records.model import PhaseCounts, ProgramCounts

# A fixed cache geometry, so that the counts are the same on every machine
# rather than following the one callgrind finds: 32 KiB 8-way L1 caches and
# a 32 MiB 16-way last level, all with 64-byte lines.
CACHES = {"I1": (32768, 8, 64), "D1": (32768, 8, 64), "LL": (33554432, 16, 64)}
PHASE_PARTS = {"Insert": 2, "DeleteMax": 4}
EXPECTED_PARTS = 5
MERGE = re.compile(r"^(?:LeftistHeap::)?Merge\(")


class CountError(Exception):
    """The counting run could not be made or read."""


def geometry_text():
    def size_text(size):
        return "%d MiB" % (size >> 20) if size >= 1 << 20 else "%d KiB" % (size >> 10)
    return "; ".join("%s %s, %d-way, %d-byte lines" % (name, size_text(size), ways, line)
                     for name, (size, ways, line) in CACHES.items())


def valgrind_missing():
    """None when valgrind can be run; otherwise the one line that says so."""
    if shutil.which("valgrind") is None:
        return ("valgrind is not installed, so nothing can be counted "
                "(Debian: apt-get install valgrind)")
    return None


def command(program, out_pattern, log_file, valgrind="valgrind"):
    """valgrind's command line for one counting run; valgrind's own messages
    go to `log_file`, so that the program's streams stay its own."""
    caches = ["--%s=%d,%d,%d" % ((name,) + geometry) for name, geometry in CACHES.items()]
    # setarch -R turns address-space randomisation off: where the heap lands
    # decides some last-level sets, and so a few misses, from run to run.
    setarch = shutil.which("setarch")
    prefix = [setarch, os.uname().machine, "-R"] if setarch else []
    return prefix + [valgrind, "--tool=callgrind", "--cache-sim=yes", *caches,
                     "--log-file=" + log_file,
                     "--dump-before=NowSeconds*", "--compress-strings=no", "--compress-pos=no",
                     "--callgrind-out-file=" + out_pattern, program]


def parse_part(text):
    """(part number, {event: total}, merge calls) of one callgrind dump."""
    part = None
    events = None
    totals = None
    merge_calls = 0
    callee = None
    for line in text.splitlines():
        if line.startswith("part:"):
            part = int(line.split()[1])
        elif line.startswith("events:"):
            events = line.split()[1:]
        elif line.startswith("totals:") or (line.startswith("summary:") and totals is None):
            totals = [int(v) for v in line.split()[1:]]
        elif line.startswith("cfn="):
            callee = line[4:]
        elif line.startswith("calls=") and callee is not None:
            name = re.sub(r"'\d+$", "", callee)
            if MERGE.match(name):
                merge_calls += int(line[6:].split()[0])
            callee = None
    if part is None or events is None or totals is None:
        raise CountError("not a callgrind dump")
    totals += [0] * (len(events) - len(totals))  # trailing zeros are left out
    return part, dict(zip(events, totals)), merge_calls


def phase_counts(parts):
    """{phase: PhaseCounts} from {part number: (events, merge calls)}."""
    if sorted(parts) != list(range(1, EXPECTED_PARTS + 1)):
        raise CountError("expected %d parts split at four clock readings, got parts %s"
                         % (EXPECTED_PARTS, sorted(parts)))
    phases = {}
    for phase, number in PHASE_PARTS.items():
        events, merges = parts[number]
        phases[phase] = PhaseCounts(instructions=events["Ir"], merge_calls=merges,
                                    l1_data_misses=events["D1mr"] + events["D1mw"],
                                    ll_data_misses=events["DLmr"] + events["DLmw"])
    return phases


# A program runs some 50 times slower under callgrind than alone: the time
# limit of a counting run is the --timeout of a timed run times this.
SLOWDOWN = 50
# What the fixed clock makes the programs report: readings 1.0, 1.5, 2.0 and
# 2.5 s, so each phase takes 0.5 s. Any other report means the program did
# not read the fixed clock, and its counts would include the real clock's work.
FIXED_CLOCK_REPORT = (0.5, 0.5)
# Every counting run sees this environment and working directory, whatever
# the caller's: the environment's size moves the initial stack, and with it
# the simulated cache sets that a few accesses fall in.
FIXED_DIRECTORY = "/"
FIXED_PATH = "/usr/local/bin:/usr/bin:/bin"
# The program and the clock library run through links in a folder made
# here, whose path has one length wherever the files lie: the program's path
# is on its initial stack too (argv[0] and the kernel's copy of it), and the
# clock's in LD_PRELOAD.
LINK_FOLDER = "/tmp"


def fixed_environment(clock_library, extra=None):
    """The counting run's whole environment; `extra` variables are added,
    and an LD_PRELOAD among them is loaded after the fixed clock."""
    environment = dict(extra or {}, PATH=FIXED_PATH, LC_ALL="C")
    environment["LD_PRELOAD"] = ":".join(
        [clock_library] + ([extra["LD_PRELOAD"]] if extra and "LD_PRELOAD" in extra else []))
    return environment


def count(program, clock_library, timeout=runner.DEFAULT_TIMEOUT_SECONDS, environment=None,
          arguments=()):
    """Runs `program` once, with `arguments`, under callgrind, with `clock_library` (the fixed
    clock) preloaded and `environment` added, and returns its
    ProgramCounts. The run has the same limits as a timed run (process
    group, captured output, parent-death signal), with `timeout` scaled by
    SLOWDOWN; CountError when it fails."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise CountError(valgrind_missing())
    with tempfile.TemporaryDirectory(prefix="heap-counts-",
                                     dir=LINK_FOLDER if os.path.isdir(LINK_FOLDER) else None
                                     ) as folder:
        linked_program, linked_clock = (os.path.join(folder, name) for name in ("p", "c.so"))
        os.symlink(os.path.abspath(program), linked_program)
        if clock_library:
            os.symlink(os.path.abspath(clock_library), linked_clock)
        argv = command(linked_program, os.path.join(folder, "callgrind.out"),
                       os.path.join(folder, "valgrind.log"), valgrind) + list(arguments)
        limit = timeout * SLOWDOWN
        outcome = process.run(argv, limit, cwd=FIXED_DIRECTORY, env=fixed_environment(
            linked_clock if clock_library else clock_library, environment))
        if outcome.failure or outcome.exit_status != 0:
            why = outcome.failure or ("killed by %s" % process.signal_name(outcome.signal)
                                      if outcome.signal else
                                      "exit status %d" % outcome.exit_status)
            raise CountError("%s under callgrind (a limit of %g s, %d times --timeout): %s%s"
                             % (program, limit, SLOWDOWN, why,
                                _log_tail(os.path.join(folder, "valgrind.log"))))
        try:
            reported = report_line.parse_report(outcome.stdout.decode(errors="replace"))
        except report_line.ReportError as error:
            raise CountError("%s under callgrind: not a report: %s" % (program, error)) from None
        if reported != FIXED_CLOCK_REPORT:
            raise CountError("%s under callgrind reported Insert %g s and DeleteMax %g s, not "
                             "the fixed clock's %g and %g: it did not read the fixed clock"
                             % ((program,) + reported + FIXED_CLOCK_REPORT))
        parts = {}
        for path in glob.glob(os.path.join(folder, "callgrind.out*")):
            with open(path) as f:
                number, events, merges = parse_part(f.read())
            parts[number] = (events, merges)
    return ProgramCounts(program=program, phases=phase_counts(parts), geometry=geometry_text())


def _log_tail(path, limit=400):
    """The end of valgrind's own log, where it says why it stopped."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - limit))
            text = f.read().decode(errors="replace").strip()
    except OSError:
        return ""
    return ": " + text if text else ""


def count_both(programs, clock_library, timeout=runner.DEFAULT_TIMEOUT_SECONDS,
               arguments=((), ())):
    """Counts both programs, each with its `arguments`, at once: the counts
    do not depend on the load."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(programs)) as pool:
        return list(pool.map(lambda pair: count(pair[0], clock_library, timeout,
                                                arguments=pair[1]),
                             zip(programs, arguments)))
