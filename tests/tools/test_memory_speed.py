"""A pair's ratio against the memory-speed probe: a planted slope is found
with an interval that holds it, the held-out spread falls to what the rounds
predict once the probe explains the stages' excess and not otherwise, and
the page of blocks is read from comparison files as written."""

import math
import os
import random
import subprocess
import sys
import unittest

from heapbench.measure import runner
from heapbench.output import export
from heapbench.records import files, json_text
from heapbench.records.model import Run
from heapbench.statistics import memory_speed
from support import TOOLS, WithStubs

ROUND_SD = 0.01  # a round's log ratio about its stage's mean


def stages(rng, slope, count=40, rounds=6, extra_sd=0.0):
    """Stages whose log probe moves over about 0.4 (150 to 220 ns) and whose
    log ratio follows it with `slope`, plus an excess `extra_sd` the probe
    does not explain."""
    found = []
    for _ in range(count):
        x = math.log(150) + rng.uniform(0, 0.4)
        level = 0.05 + slope * (x - math.log(150)) + rng.gauss(0, extra_sd)
        logs = [level + rng.gauss(0, ROUND_SD) for _ in range(rounds)]
        found.append(memory_speed.stage_of(logs, [x + rng.gauss(0, 0.01)
                                                  for _ in range(2 * rounds)]))
    return found


class FitTest(unittest.TestCase):
    def test_a_planted_slope_is_found_and_held_by_its_interval(self):
        rng = random.Random(4)
        held = 0
        for _ in range(200):
            fit = memory_speed.fit(stages(rng, 0.3), 0.95)
            held += fit.low <= 0.3 <= fit.high
        # 95% nominal; 200 fits give a binomial sd of 1.5 points.
        self.assertGreaterEqual(held, 182)
        self.assertLessEqual(held, 199)

    def test_the_held_out_spread_falls_to_the_rounds_only_where_the_probe_explains(self):
        rng = random.Random(5)
        cases = [
            # (slope, excess the probe cannot see, held out / rounds at most, at least)
            (0.3, 0.0, 1.2, 0.8),
            (0.0, 0.0, 1.2, 0.8),
            (0.0, 0.02, None, 1.6),
        ]
        for slope, extra, most, least in cases:
            with self.subTest(slope=slope, extra=extra):
                fit = memory_speed.fit(stages(rng, slope, count=60, extra_sd=extra))
                ratio = fit.held_out_sd / fit.rounds_sd
                if most is not None:
                    self.assertLessEqual(ratio, most)
                self.assertGreaterEqual(ratio, least)
                if slope:
                    # Without the slope, the stages spread more than their rounds.
                    self.assertGreater(fit.plain_held_out_sd / fit.rounds_sd, 1.5)

    def test_what_cannot_be_fitted_is_none(self):
        rng = random.Random(6)
        still = [s._replace(log_probe=5.0) for s in stages(rng, 0.3, count=8)]
        self.assertIsNone(memory_speed.fit(still))
        self.assertIsNone(memory_speed.fit(stages(rng, 0.3, count=memory_speed.MIN_STAGES - 1)))
        self.assertIsNone(memory_speed.stage_of([0.1], [5.0]))
        self.assertIsNone(memory_speed.stage_of([0.1, 0.2], []))


class HeldOutBootsTest(unittest.TestCase):
    def test_a_boot_is_predicted_from_the_other_boots_alone(self):
        # Runs on a line y = 0.3 x, but boot "c" sits 2% above it: fitted
        # on "a" and "b" alone, c's runs miss by exactly 2%, and a, b by
        # what c pulls their line; from the others' mean alone, every boot
        # misses by its distance along the line.
        def run(x, shift=0.0):
            return memory_speed.Stage(0.3 * x + shift, x, 100, 1e-6)
        points = [run(-0.8), run(-0.7), run(0.0), run(0.1), run(-0.4, 0.02), run(-0.3, 0.02)]
        boots = ["a", "a", "b", "b", "c", "c"]
        held = memory_speed.held_out_groups(points, boots)
        for error in held.with_line[4:]:
            self.assertAlmostEqual(error, 0.02, places=12)
        self.assertTrue(all(abs(error) > 1e-3 for error in held.with_line[:4]))
        # The first run, -0.24, against b's and c's mean, (0 + 0.03 - 0.10 - 0.07) / 4.
        self.assertAlmostEqual(held.with_mean[0], -0.24 + 0.035, places=12)
        two = memory_speed.held_out_groups(points[:4], boots[:4])
        self.assertTrue(all(abs(error) < 1e-12 for error in two.with_line))
        cases = [  # what no boot can be predicted from: (points, boots)
            ("one boot", points[:2], boots[:2]),
            ("the others' speed never moved", [run(0.0), run(0.0), run(0.0), run(0.0),
                                               run(1.0), run(1.0)], ["a", "a", "b", "b", "c", "c"]),
            ("a boot for each point but one", points, boots[:5]),
        ]
        for name, some, theirs in cases:
            with self.subTest(name):
                self.assertIsNone(memory_speed.held_out_groups(some, theirs))


def block(rng, index, slope):
    """A comparison of one block: 6 rounds, every run probed, B/A following
    the probe with `slope`."""
    document = runner.new_document(["/a", "/b"], 6, 2.0, None, 60)
    probe = 150 * math.exp(rng.uniform(0, 0.4))
    for round_number in range(7):
        for label in "AB":
            a_time = 0.5 * (probe / 150) ** 0.9
            seconds = a_time if label == "A" else \
                a_time * 1.5 * (probe / 150) ** slope * math.exp(rng.gauss(0, ROUND_SD))
            document.runs.append(Run(
                round=round_number, warmup=round_number == 0, label=label, program="/" + label,
                ok=True, insert=0.1, deletemax=seconds, wall_seconds=1.0, max_rss_kib=1,
                exit_status=0, signal=None, stdout="", stderr="", stdout_bytes=0,
                stderr_bytes=0, error=None, probe_ns=probe * math.exp(rng.gauss(0, 0.01))))
    return document


class BlocksCommandTest(WithStubs):
    def test_a_pair_in_blocks_is_fitted_from_its_files(self):
        rng = random.Random(7)
        paths = []
        for index in range(24):
            paths.append(self.path("block-%d.json" % index))
            export.write_json(paths[-1], block(rng, index, 0.3))
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "memory_speed.py"),
                               "--blocks", *paths], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        row = next(line for line in done.stdout.splitlines() if line.startswith("| 24 |"))
        slope = float(row.split("|")[2].split()[0])
        self.assertAlmostEqual(slope, 0.3, delta=0.06)
        # And nothing is written over an input.
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "memory_speed.py"),
                               "--blocks", *paths, "--out", paths[0]],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 2)
        self.assertIn("which this command reads", done.stderr)
        self.assertEqual(export.read_json(paths[0]).runs[1].label, "B")


class BootsCommandTest(WithStubs):
    def test_one_boot_predicts_no_other_and_one_input_kind_is_asked_for(self):
        study = os.path.join(TOOLS, "..", "bench", "results",
                             "study-2027-01-04-amd-epyc-15-cores.json.gz")
        # Named twice, as a merge and one of its inputs would hold it: each
        # run is counted once.
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "memory_speed.py"),
                               "--boots", study, study], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [line for line in done.stdout.splitlines() if line.startswith("| clang-o3 |")]
        self.assertEqual(len(rows), 7)
        self.assertTrue(all("| 1 | 1 |" in row and "too few boots" in row for row in rows), rows)
        self.assertTrue(all(row.endswith("| 1 boot probed |") for row in rows), rows)
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "memory_speed.py"), study,
                               "--boots", study], capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 2)
        self.assertIn("--boots and the studies", done.stderr)

    def test_boots_without_the_probe_say_so(self):
        results = os.path.join(TOOLS, "..", "bench", "results")
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "memory_speed.py"), "--boots",
                               os.path.join(results, "study-2027-01-03-amd-epyc-15-cores.json.gz"),
                               os.path.join(results, "study-2026-12-26-amd-epyc-15-cores.json.gz")],
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [line for line in done.stdout.splitlines() if line.startswith("| gcc-o3 |")]
        self.assertTrue(rows)
        self.assertTrue(all(row.endswith("| no boot probed |") for row in rows), rows)

    def test_a_second_probed_boot_is_predicted_from_the_first_by_the_probe(self):
        # The same run again as if on another boot, every B time 1% longer:
        # from the first boot's mean or its line on the probe, the two
        # boots' probed stages lie exactly 2 log(1.01) apart.
        study = os.path.join(TOOLS, "..", "bench", "results",
                             "study-2027-01-04-amd-epyc-15-cores.json.gz")
        data = export.parse(export.read_text(study))
        for pair in data["pairs"]:
            if pair.get("machine"):
                pair["machine"]["boot_id"] = "another boot"
            runs = (pair.get("document") or {}).get("runs")
            if runs:
                labels, times = runs["columns"]["label"], runs["columns"]["deletemax"]
                runs["columns"]["deletemax"] = [t * 1.01 if label == "B" and t else t
                                                for label, t in zip(labels, times)]
        data["machine"]["boot_id"] = "another boot"
        other = self.path("another-boot.json.gz")
        files.write(other, json_text.dumps(data))
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "memory_speed.py"),
                               "--boots", study, other], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        row = next(line for line in done.stdout.splitlines()
                   if line.startswith("| clang-o3 | unpin exchange (node) |"))
        apart = "%.2f%%" % (200 * math.log(1.01))
        self.assertTrue(row.endswith("; %s, %s |" % (apart, apart)), row)


if __name__ == "__main__":
    unittest.main()
