"""The experiments in bench/ over a checkout whose study is a stub: the
order of their blocks, the busy loop on CPU 0 in the busy ones and in no
other, and that no loop outlives a script, however it ends."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support import EVENT_SECONDS, ROOT

# The busy loop as bench/common.sh starts it, once taskset has run it.
LOOP = b"sh\0-c\0while :; do :; done\0"

# tools/study.py of a stub checkout. It records where it ran, its options and
# the busy loops of its session (waiting a little for one to start), then
# fails if its block is named in FAIL, or waits for RELEASE if named in HOLD.
STUDY = '''import json, os, sys, time
LOOP = {loop!r}

def loops():
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if f.read() == LOOP and os.getsid(int(name)) == os.getsid(0):
                    found.append(sorted(os.sched_getaffinity(int(name))))
        except OSError:
            pass
    return found

deadline = time.monotonic() + 0.5
seen = loops()
while not seen and time.monotonic() < deadline:
    time.sleep(0.02)
    seen = loops()
block = os.path.basename(sys.argv[sys.argv.index("--out") + 1])
with open({log!r}, "a") as f:
    f.write(json.dumps({{"cwd": os.getcwd(), "argv": sys.argv[1:], "block": block,
                        "loops": seen}}) + "\\n")
print("study of", block)
if os.environ.get("FAIL") == block:
    sys.exit(3)
if os.environ.get("HOLD") == block:
    open({held!r}, "w").close()
    while not os.path.exists({release!r}):
        time.sleep(0.02)
'''


def session_loops(session):
    """The pids of busy loops left in `session`."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if f.read() == LOOP and os.getsid(int(name)) == session:
                    found.append(int(name))
        except (OSError, ValueError):
            pass
    return found


@unittest.skipUnless(shutil.which("taskset") and os.path.isdir("/proc"),
                     "no taskset or no /proc to run the busy loop by")
class ExperimentTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)
        self.log = self.path("studies.jsonl")
        self.checkouts = [self.checkout(name) for name in ("before", "after")]

    def path(self, *parts):
        return os.path.join(self.temp.name, *parts)

    def checkout(self, name):
        os.makedirs(self.path(name, "tools"))
        with open(self.path(name, "tools", "study.py"), "w") as f:
            f.write(STUDY.format(loop=LOOP, log=self.log, held=self.path("held"),
                                 release=self.path("release")))
        return self.path(name)

    def start(self, script, *arguments, **environment):
        """The script in a session of its own, so that its loops can be
        told from any other test's, and killed whatever the script left."""
        process = subprocess.Popen(
            ["sh", os.path.join(ROOT, "bench", script), *arguments], cwd=self.temp.name,
            env=dict(os.environ, **environment), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(lambda: self.kill_session(process))
        return process

    @staticmethod
    def kill_session(process):
        # The session first: a loop left behind holds the script's pipes open.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.communicate()

    def finish(self, process):
        """The script's exit status, once it is checked to have left no loop."""
        process.wait(timeout=EVENT_SECONDS)
        left = session_loops(process.pid)
        self.kill_session(process)
        self.assertEqual(left, [], "a busy loop outlived the script")
        return process.returncode

    def forget_runs(self):
        """The record of the studies and their folder gone, for another script."""
        if os.path.exists(self.log):
            os.remove(self.log)
        shutil.rmtree(self.path("out"), ignore_errors=True)

    def studies(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def test_the_blocks_run_in_order_with_the_loop_on_cpu_0_in_the_busy_ones(self):
        interleaved = ["idle-1", "busy-1", "busy-2", "idle-2",
                       "idle-3", "busy-3", "busy-4", "idle-4"]
        driver = ["before-idle-1", "after-idle-1", "after-busy-1", "before-busy-1",
                  "after-busy-2", "before-busy-2", "before-idle-2", "after-idle-2"]
        for script, arguments, blocks in (
                ("idle_busy.sh", [self.checkouts[1], "out", "0", "2"], interleaved),
                ("driver_experiment.sh", [*self.checkouts, "out", "0"], driver)):
            with self.subTest(script=script):
                self.forget_runs()
                self.assertEqual(self.finish(self.start(script, *arguments)), 0)
                found = self.studies()
                self.assertEqual([s["block"] for s in found], blocks)
                for study in found:
                    self.assertEqual(study["loops"], [[0]] if "busy" in study["block"] else [],
                                     study["block"])
                    self.assertEqual(study["argv"], [
                        "--settings", "gcc-o3", "clang-o3", "--no-counts", "--minutes", "0",
                        "--out", self.path("out", study["block"])])
                    if script == "driver_experiment.sh":
                        self.assertEqual(os.path.basename(study["cwd"]),
                                         study["block"].split("-")[0])
                    with open(self.path("out", study["block"] + ".log")) as f:
                        self.assertEqual(f.read(), "study of %s\n" % study["block"])

    def test_a_failing_study_ends_the_script_and_its_loop(self):
        for script, arguments, failing in (
                ("idle_busy.sh", [self.checkouts[1], "out", "0", "2"], "busy-2"),
                ("driver_experiment.sh", [*self.checkouts, "out", "0"], "after-busy-1")):
            with self.subTest(script=script):
                self.forget_runs()
                status = self.finish(self.start(script, *arguments, FAIL=failing))
                self.assertNotEqual(status, 0)
                self.assertEqual(self.studies()[-1]["block"], failing, "blocks ran after it")

    def test_a_term_ends_the_script_after_its_block(self):
        process = self.start("idle_busy.sh", self.checkouts[1], "out", "0", "2", HOLD="busy-1")
        deadline = time.monotonic() + EVENT_SECONDS
        while not os.path.exists(self.path("held")):
            self.assertLess(time.monotonic(), deadline, "the study of busy-1 never started")
            time.sleep(0.02)
        process.send_signal(signal.SIGTERM)
        # The script waits for the study it runs; once that ends, so does the script.
        time.sleep(0.2)
        open(self.path("release"), "w").close()
        self.assertEqual(self.finish(process), 128 + signal.SIGTERM)
        self.assertEqual([s["block"] for s in self.studies()], ["idle-1", "busy-1"])

    def test_a_wrong_call_is_refused_before_any_block(self):
        for script, arguments in (
                ("idle_busy.sh", []), ("idle_busy.sh", [self.checkouts[1]]),
                # A word where a number goes ended the loop's test at once: exit 0, no block.
                ("idle_busy.sh", [self.checkouts[1], "out", "0", "three"]),
                ("idle_busy.sh", [self.checkouts[1], "out", "four"]),
                ("idle_busy.sh", [self.checkouts[1], "out", "0", "0"]),
                ("driver_experiment.sh", [*self.checkouts, "out", "1e3"]),
                ("probe_check.sh", ["/bin/true", "out", "ten"]),
                ("probe_pair.sh", ["/bin/true", "/bin/true", "out", "6"]),
                ("probe_pair.sh", ["/bin/true", "/bin/true", "out", "many"])):
            with self.subTest(arguments=arguments):
                self.forget_runs()
                process = self.start(script, *arguments)
                _, err = process.communicate(timeout=EVENT_SECONDS)
                self.assertEqual(process.returncode, 2, err)
                self.assertIn("usage: sh bench/%s" % script, err)
                self.assertEqual(self.studies(), [])
                self.assertFalse(os.path.exists(self.path("out")))
        os.mkdir(self.path("out"))
        self.assertNotEqual(self.finish(self.start("idle_busy.sh", self.checkouts[1], "out")), 0)
        self.assertEqual(self.studies(), [], "a block ran into a folder that was there")


if __name__ == "__main__":
    unittest.main()
