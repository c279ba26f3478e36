"""What the runner's tests share: stub benchmark programs, and running
compare.py as a user would."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "tools")
COMPARE = os.path.join(TOOLS, "compare.py")
ROOT = os.path.dirname(TOOLS)
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")

# A stub benchmark program. Every run counts itself twice: in a file shared by
# both stubs of a comparison (the global run number, which drives a linear
# drift or a step in the times) and in a file of its own (to crash, or to
# vanish, on a given run). `noise` scales the times by a fixed pseudo-random
# factor per run, so every comparison of stubs is repeatable.
STUB = '''#!{python}
import os, random, signal, sys, time

def bump(path):
    # Written to a temporary file and renamed: a test that reads the count
    # while a run writes it sees the old count or the new, never an empty file.
    n = int(open(path).read()) if os.path.exists(path) else 0
    with open(path + ".tmp", "w") as f:
        f.write(str(n + 1))
    os.replace(path + ".tmp", path)
    return n

shared = bump({shared!r})
own = bump({own!r})
if own == {crash_on!r}:
    sys.stderr.write("stub crashing\\n")
    sys.stderr.flush()
    os.kill(os.getpid(), signal.SIGSEGV)
if own == {delete_on!r}:
    os.unlink(sys.argv[0])
time.sleep({sleep!r})
scale = {factor!r} * (1 + {drift!r} * shared)
step_at = {step_at!r}
if step_at is not None and shared >= step_at:
    scale *= {step!r}
scale *= 1 + random.Random(shared * 7919 + {seed!r}).gauss(0, {noise!r})
output = {output!r}
if output is None:
    output = "Insert: {form}\\nDeleteMax: {form}\\n" % (0.1 * scale, 0.5 * scale)
sys.stdout.write(output)
sys.stdout.flush()
sys.stderr.write({stderr!r})
sys.stderr.flush()
{tail}
sys.exit({status!r})
'''


class StubFactory:
    def __init__(self, directory):
        self.directory = directory
        self.shared = os.path.join(directory, "runs")
        self.count = 0

    def make(self, factor=1.0, drift=0.0, crash_on=None, delete_on=None, output=None, stderr="",
             status=0, sleep=0.0, noise=0.0, step_at=None, step=1.0, tail="", form="%g"):
        """A stub program; `tail` is Python run after it has written its report,
        `form` the C format it prints each phase's seconds in."""
        self.count += 1
        path = os.path.join(self.directory, "stub%d" % self.count)
        self.write(path, STUB.format(python=sys.executable, shared=self.shared,
                                     own=path + ".runs", crash_on=crash_on, delete_on=delete_on,
                                     factor=factor, drift=drift, output=output, stderr=stderr,
                                     status=status, sleep=sleep, noise=noise, seed=self.count,
                                     step_at=step_at, step=step, tail=tail, form=form))
        return path

    def script(self, text, name=None):
        """A program of the given text, made executable."""
        self.count += 1
        path = os.path.join(self.directory, name or "script%d" % self.count)
        self.write(path, text)
        return path

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    def runs_of(self, stub):
        path = stub + ".runs"
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return int(f.read())


def checkout_copy(root):
    """Copies the tools and the presets to `root`, which becomes a checkout of
    them, and returns the copy's tools folder: a tool run from there has its
    default paths (bench/results, docs/) inside `root`, so that whatever
    fault is planted in it, it writes nothing outside the test's folder."""
    shutil.copytree(TOOLS, os.path.join(root, "tools"),
                    ignore=shutil.ignore_patterns("__pycache__"))
    shutil.copy(os.path.join(ROOT, "CMakePresets.json"), root)
    return os.path.join(root, "tools")


def run_compare(*arguments, **options):
    """compare.py run as a user runs it; `options` go to subprocess.run."""
    options.setdefault("timeout", 300)
    return subprocess.run([sys.executable, COMPARE] + list(arguments), capture_output=True,
                          text=True, **options)


class WithStubs(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.stubs = StubFactory(self.temp.name)

    def tearDown(self):
        self.temp.cleanup()

    def path(self, name):
        return os.path.join(self.temp.name, name)


# How long a test waits for an event that takes a fraction of a second (a
# process gone, a file written): far above its normal time, so that only a
# fault, never a slow or loaded machine, fails it.
EVENT_SECONDS = 60


def wait_gone(pid, seconds=EVENT_SECONDS):
    """True once `pid` has stopped running, waiting up to `seconds` for it."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and alive(pid):
        time.sleep(0.05)
    return not alive(pid)


def alive(pid):
    """True while `pid` runs; a zombie no one reaps has stopped running."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def analyze_refuses(test, content, message):
    """`compare.py analyze` of a file of `content` (text or bytes) exits 2,
    printing nothing on stdout and one line on stderr that holds `message`."""
    path = os.path.join(test.temp.name, "bad.json")
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)
    result = run_compare("analyze", path)
    test.assertEqual(result.returncode, 2, result.stderr)
    test.assertEqual(result.stdout, "")
    test.assertNotIn("Traceback", result.stderr)
    test.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
    test.assertIn(message, result.stderr)


def report_refuses_each(test, good, cases, kind):
    """`runner_error.py KIND --report` of `good` changed by each case's
    change, (name, change, field): exit 2 with one line that names the
    field, no traceback, and no table written."""
    for name, change, field in cases:
        with test.subTest(name):
            data = json.loads(json.dumps(good))
            change(data)
            with open(test.path("bad.json"), "w") as f:
                json.dump(data, f)
            done = subprocess.run([sys.executable, os.path.join(TOOLS, "runner_error.py"), kind,
                                   "--report", "--out", test.path("bad.json")],
                                  capture_output=True, text=True, timeout=60)
            test.assertEqual(done.returncode, 2, done.stderr)
            test.assertNotIn("Traceback", done.stderr)
            test.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
            test.assertIn(field, done.stderr)
            test.assertFalse(os.path.exists(test.path("bad.md")))


def read_data(path):
    """The parsed JSON of a results file, compressed or not, as the tools
    read it."""
    sys.path.insert(0, TOOLS)
    from heapbench.output import export
    return export.parse(export.read_text(path))


def write_data(path, data):
    """Writes `data` as a results file's JSON, compressed where the name
    ends in .gz, as the tools write it."""
    sys.path.insert(0, TOOLS)
    from heapbench.records import files
    files.write(path, json.dumps(data))


def set_in(path, value):
    """A change to a parsed JSON file: the field at `path` set to `value`."""
    def change(data):
        target = data
        for key in path[:-1]:
            target = target[key]
        target[path[-1]] = value
    return change


def delete(path):
    """A change to a parsed JSON file: the field at `path` removed."""
    def change(data):
        target = data
        for key in path[:-1]:
            target = target[key]
        del target[path[-1]]
    return change


# The study's command line over stub programs: its planning, signals, saves
# and lock are the real ones; only the builds are stood in for, by a command
# that FAKE_BUILD names, run through the same process layer as a build. The
# shards of a Dask cluster run this file again, in worker processes that
# import it first: hence the guard, and the program it names for them.
FAKE_STUDY = """import json, os, sys
sys.path.insert(0, {tools!r})
from heapbench.cli import study as study_cli
from heapbench.measure import process
from heapbench.study import design, setups, timing

def prepare(root, settings, steps=None):
    with open({prepared!r}, "w"):
        pass
    if os.environ.get("FAKE_BUILD"):
        process.run_tool(["sh", "-c", os.environ["FAKE_BUILD"]])
    with open({programs!r}) as f:
        paths = json.load(f)
    programs = {{(setting, name): setups.Program(paths[name], paths[name], {{}})
                for setting in settings for name in design.PROGRAMS}}
    return design.plan(settings, steps), programs, {{}}, {{}}

timing.prepare_style = prepare
timing.memory_probe = lambda root: None  # stubs need no memory's speed beside them
if __name__ == "__main__":
    sys.exit(study_cli.main(sys.argv[1:], program=os.path.abspath(__file__)))
"""
