"""The co-running measurement's analysis: how far the crowded rounds' ratio
lies from the alone rounds', with the calibration pairs beside it, computed
from the recorded log ratios alone."""

import json
import math
import os
import random
import shutil
import signal
import subprocess
import sys
import time
import unittest

from heapbench.accuracy import runner_error
from heapbench.records.model import PHASES
from support import EVENT_SECONDS, TOOLS, WithStubs, delete, report_refuses_each, set_in


def recorded(shift, calibration_shift=0.0, blocks=8, rounds=60, beside=4, seed=3):
    """Co-running data as corunning() records it: DeleteMax B/A about 0.93
    alone, times exp(`shift`) crowded; the calibration pairs' about
    exp(`calibration_shift`)."""
    rng = random.Random(seed)

    def logs(centre, count):
        return {phase: [centre + rng.gauss(0, 0.08) for _ in range(count)] for phase in PHASES}

    found = []
    for block in range(blocks):
        crowded = runner_error.CORUN_PATTERN[block % len(runner_error.CORUN_PATTERN)]
        centre = math.log(0.93) + (shift if crowded else 0.0)
        found.append({"block": block, "crowded": crowded, "wall_seconds": 2.2 * rounds,
                      "rounds": rounds, "log_ratios": logs(centre, rounds),
                      "beside": [{"cpu": cpu, "calibration": cpu % 2 == 1, "rounds": rounds,
                                  "log_ratios": logs(calibration_shift if cpu % 2 else centre,
                                                     rounds)}
                                 for cpu in range(beside)] if crowded else []})
    return {"schema": runner_error.SCHEMA, "kind": "corunning", "created": "2026-12-25",
            "programs": ["/a/nodeheap_bench", "/a/classheap_bench"],
            "cpus": [14] + list(range(beside)), "rounds_per_block": rounds, "blocks": found}


class CorunningTest(unittest.TestCase):
    def test_a_shift_crowding_makes_is_found_and_none_is_made_up(self):
        cases = [
            # (the shift crowding makes, whether the every-CPU interval excludes 1)
            (0.0, False),
            (math.log(1.03), True),
            (math.log(0.97), True),
        ]
        for shift, found in cases:
            with self.subTest(shift=shift):
                analysis = runner_error.corunning_analysis(recorded(shift))
                row = analysis["phases"]["DeleteMax"]
                estimate, low, high = row["shift, every CPU"]
                self.assertLess(low, math.exp(shift))
                self.assertGreater(high, math.exp(shift))
                self.assertEqual(not low <= 1 <= high, found, row)
                self.assertAlmostEqual(row["alone"]["ratio"][0], 0.93, delta=0.02)
                calibration = row["calibration beside"]["ratio"]
                self.assertLess(calibration[1], 1)
                self.assertGreater(calibration[2], 1)
        self.assertAlmostEqual(analysis["confidence"], 1 - 0.05 / 9)

    def test_the_rounds_and_the_rounds_per_hour_of_each_condition(self):
        analysis = runner_error.corunning_analysis(recorded(0.0, blocks=8, rounds=60, beside=4))
        self.assertEqual(analysis["rounds"], {"alone": 4 * 60, "crowded, every CPU": 4 * 5 * 60})
        self.assertAlmostEqual(analysis["rounds_per_hour"]["crowded, every CPU"] /
                               analysis["rounds_per_hour"]["alone"], 5)
        text = runner_error.corunning_markdown(recorded(0.0))
        self.assertIn("| DeleteMax | crowded, every CPU |", text)
        self.assertIn("Rounds per hour:", text)


class CorunningCommandTest(WithStubs):
    def test_a_short_run_over_stub_programs(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 3:
            self.skipTest("fewer than 3 CPUs: no comparison beside the measured one")
        # Programs that run side by side: no state shared between their runs.
        # Each takes a tenth of a second, so that a block lasts long enough
        # for the comparisons beside it to start and finish a round on a
        # loaded machine (a CI step's parallel tests).
        a, b = (self.stubs.script("#!/bin/sh\nsleep 0.1\necho 'Insert: 0.1'\n"
                                  "echo 'DeleteMax: %s'\n" % deletemax, name)
                for deletemax, name in ((0.5, "a"), (0.45, "b")))
        out = self.path("corun.json")
        # The tool's copy of B goes to TMPDIR: the test's own folder.
        result = subprocess.run([sys.executable, os.path.join(TOOLS, "runner_error.py"),
                                 "corun", "--programs", a, b, "--rounds", "6", "--blocks", "4",
                                 "--cpus", ",".join(map(str, cpus[-3:])), "--out", out],
                                capture_output=True, text=True, timeout=300,
                                env=dict(os.environ, TMPDIR=self.temp.name))
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out) as f:
            data = json.load(f)
        self.assertEqual([block["crowded"] for block in data["blocks"]],
                         list(runner_error.CORUN_PATTERN))
        crowded = data["blocks"][1]
        self.assertEqual(sorted(other["calibration"] for other in crowded["beside"]),
                         [False, True])
        self.assertTrue(all(other["rounds"] >= 1 for other in crowded["beside"]))
        self.assertEqual(crowded["rounds"], 6)
        alone = runner_error.corunning_analysis(data)["phases"]["DeleteMax"]["alone"]
        self.assertAlmostEqual(alone["ratio"][0], 0.9, places=4)
        self.assertIn("| DeleteMax | alone |", result.stdout)
        again = subprocess.run([sys.executable, os.path.join(TOOLS, "runner_error.py"), "corun",
                                "--report", "--out", out], capture_output=True, text=True,
                               timeout=300)
        self.assertEqual(again.returncode, 0, again.stderr)
        with open(self.path("corun.md")) as f:
            self.assertEqual(f.read(), again.stdout)
        self.assertEqual(again.stdout, result.stdout)
        self.assertEqual(sorted(os.listdir(self.temp.name)), ["a", "b", "corun.json", "corun.md"],
                         "the tool left its copies behind")

    def test_a_signal_stops_every_comparison_beside_it(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 3:
            self.skipTest("fewer than 3 CPUs: no comparison beside the measured one")
        self.addCleanup(self.kill_beside)  # whatever fault is planted, none runs on
        slow = self.stubs.script("#!/bin/sh\nsleep 0.3\necho 'Insert: 0.1'\n"
                                 "echo 'DeleteMax: 0.5'\n", "slow")
        corun = subprocess.Popen([sys.executable, os.path.join(TOOLS, "runner_error.py"),
                                  "corun", "--programs", slow, slow, "--rounds", "20",
                                  "--blocks", "2", "--cpus", ",".join(map(str, cpus[-3:])),
                                  "--out", self.path("corun.json")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and len(self.beside()) < 2:
            time.sleep(0.1)  # the crowded block has begun
        self.assertEqual(len(self.beside()), 2, "no comparison beside the measured one")
        corun.send_signal(signal.SIGTERM)
        _, stderr = corun.communicate(timeout=60)
        self.assertEqual(corun.returncode, 128 + signal.SIGTERM, stderr)
        self.assertNotIn("Traceback", stderr)
        deadline = time.monotonic() + EVENT_SECONDS
        while time.monotonic() < deadline and self.beside():
            time.sleep(0.1)
        self.assertEqual(self.beside(), [], "a comparison beside it ran on")
        # The block measured before the signal is kept, and says what stopped the rest.
        with open(self.path("corun.json")) as f:
            kept = runner_error.read_corunning(json.load(f))
        self.assertEqual([block["crowded"] for block in kept["blocks"]], [False])
        self.assertEqual(kept["incomplete"], "interrupted by SIGTERM after 1 blocks")
        with open(self.path("corun.md")) as f:
            self.assertIn("**Incomplete: interrupted by SIGTERM after 1 blocks.**", f.read())

    def test_refused_before_anything_runs(self):
        a, b = self.stubs.make(), self.stubs.make()
        last = max(os.sched_getaffinity(0))
        cases = [
            ("one CPU", ["--cpus", str(last)], "needs two CPUs or more"),
            ("not a number", ["--cpus=a"], "argument --cpus: not a whole number"),
            ("a negative CPU", ["--cpus", "-1"], "argument --cpus"),
            ("a CPU not there", ["--cpus", "99999"], "CPU 99999 is not available"),
            ("an empty entry", ["--cpus", "%d,,x" % last], "argument --cpus: not a whole number"),
            ("one CPU there, one not", ["--cpus", "%d,99999" % last],
             "CPU 99999 is not available"),
            ("a CPU twice", ["--cpus", "%d,%d" % (last, last)], "named twice"),
            ("a count of one CPU", ["--cpu-count", "1"], "needs two CPUs or more"),
            ("more CPUs than there are", ["--cpu-count", "99999"], "may use only"),
            ("both ways of naming them", ["--cpus", str(last), "--cpu-count", "2"],
             "give one of them"),
        ]
        if shutil.which("taskset"):
            cases.append(("no --cpus, on one CPU", [], "needs two CPUs or more"))
        for name, options, message in cases:
            with self.subTest(name):
                prefix = ["taskset", "-c", str(last)] if not options else []
                done = subprocess.run([*prefix, sys.executable,
                                       os.path.join(TOOLS, "runner_error.py"), "corun",
                                       "--programs", a, b, *options,
                                       "--out", self.path("corun.json")],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn("runner_error.py", done.stderr)
                self.assertIn(message, done.stderr)
                self.assertEqual(self.stubs.runs_of(a) + self.stubs.runs_of(b), 0)
                self.assertFalse(os.path.exists(self.path("corun.json")))

    def test_a_report_of_a_bad_file_names_the_field(self):
        good = recorded(0.0)
        cases = [
            ("no CPU", set_in(["cpus"], []), "cpus"),
            ("programs that are numbers", set_in(["programs"], [1, 2]), "programs"),
            ("a block that is no object", set_in(["blocks", 0], 7), "blocks[0]"),
            ("a log ratio that is text", set_in(["blocks", 1, "log_ratios", "DeleteMax"], ["x"]),
             "blocks[1].log_ratios.DeleteMax[0]"),
            ("a block without its rounds", delete(["blocks", 2, "rounds"]), "blocks[2].rounds"),
            ("another kind", set_in(["kind"], "study"), "kind"),
        ]
        report_refuses_each(self, good, cases, "corun")

    def kill_beside(self):
        for pid in self.beside():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass

    def beside(self):
        """The comparisons with 100,000 rounds still running: those beside the
        measured one, as corunning() starts them."""
        found = subprocess.run(["pgrep", "-f", "rounds 100000 --json .*%s"
                                % os.path.basename(self.temp.name)],
                               stdout=subprocess.PIPE, text=True).stdout.split()
        return found


if __name__ == "__main__":
    unittest.main()
