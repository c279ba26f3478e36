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
import subprocess
import tempfile

from heapbench.model import PhaseCounts, ProgramCounts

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


def command(program, out_pattern):
    """valgrind's command line for one counting run."""
    caches = ["--%s=%d,%d,%d" % ((name,) + geometry) for name, geometry in CACHES.items()]
    # setarch -R turns address-space randomisation off: where the heap lands
    # decides some last-level sets, and so a few misses, from run to run.
    prefix = ["setarch", os.uname().machine, "-R"] if shutil.which("setarch") else []
    return prefix + ["valgrind", "--tool=callgrind", "--cache-sim=yes", *caches,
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


def count(program, clock_library, timeout=900):
    """Runs `program` once under callgrind, with `clock_library` (the fixed
    clock) preloaded, and returns its ProgramCounts."""
    env = dict(os.environ, LD_PRELOAD=clock_library)
    with tempfile.TemporaryDirectory(prefix="heap-counts-") as folder:
        done = subprocess.run(command(program, os.path.join(folder, "callgrind.out")),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout, env=env)
        if done.returncode != 0:
            raise CountError("%s under callgrind exited with status %d: %s"
                             % (program, done.returncode, done.stderr.strip()[-400:]))
        parts = {}
        for path in glob.glob(os.path.join(folder, "callgrind.out*")):
            with open(path) as f:
                number, events, merges = parse_part(f.read())
            parts[number] = (events, merges)
    return ProgramCounts(program=program, phases=phase_counts(parts), geometry=geometry_text())


def count_both(programs, clock_library):
    """Counts both programs at once: the counts do not depend on the load."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(programs)) as pool:
        return list(pool.map(lambda program: count(program, clock_library), programs))
