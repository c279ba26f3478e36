"""The study's plan and report, on made-up results: which pairs it times,
and how the ladder's steps add up to the whole difference."""

import dataclasses
import hashlib
import json
import math
import os
import tempfile
import unittest

from heapbench import provenance, stats, study


def ratio(median):
    return stats.Ratio(n=16, zero_times_excluded=0, median=median, low=median * 0.98,
                       high=median * 1.02, coverage=0.95,
                       verdict=stats.verdict(median * 0.98, median * 1.02, 0.02),
                       more_rounds=None)


def made_up(setting, ladder):
    """A study of one setting whose DeleteMax ratios are `ladder` (step -> ratio)."""
    pairs = [study.PairResult(setting=setting, step=step, a=a, b=b,
                              ratios={phase: ratio(ladder.get(step, 1.0))
                                      for phase in study.PHASES},
                              counts=None, document={})
             for step, a, b in study.LADDER]
    return study.Study(created="2026-12-22T12:00:00+00:00",
                       machine={"cpu_model": "Example CPU", "cores": 4},
                       settings={"settings": [setting], "rounds": 16, "cpu": 3,
                                 "margin_percent": 2.0, "counts": False},
                       pairs=pairs, seconds=600)


class PlanTest(unittest.TestCase):
    def test_every_setting_gets_the_ladder_and_pairs_of_settings_the_comparisons(self):
        cases = [
            (study.SETTINGS, 4 * len(study.LADDER) + 4 * len(study.ACROSS_PROGRAMS)),
            (("gcc-o3",), len(study.LADDER)),
            (("gcc-o3", "clang-o3"), 2 * len(study.LADDER) + len(study.ACROSS_PROGRAMS)),
        ]
        for settings, pairs in cases:
            with self.subTest(settings):
                plan = study.plan(settings)
                self.assertEqual(len(plan), pairs)
                for _, _, a, b in plan:
                    self.assertIn(a[1], study.PROGRAMS)
                    self.assertIn(b[1], study.PROGRAMS)
                    self.assertNotEqual(a, b)

    def test_the_ladder_goes_from_node_to_class_one_step_at_a_time(self):
        steps = [(a, b) for step, a, b in study.LADDER[1:4]]
        self.assertEqual(steps[0][0], "node")
        self.assertEqual(steps[-1][1], "class")
        for (_, b), (a, _) in zip(steps, steps[1:]):
            self.assertEqual(b, a)  # each step starts where the last one ended


class ReportTest(unittest.TestCase):
    def test_the_steps_shares_add_up_to_the_whole(self):
        first, second = 0.95, 0.98
        third = 0.90 / (first * second)
        result = made_up("gcc-o3", {"node -> class": 0.90, "1. expand Insert/DeleteMax": first,
                                    "2. class style of Merge": second,
                                    "3. Merge levels into the loops": third})
        row = [line for line in study.shares(result) if line.startswith("| gcc-o3")][0]
        parts = [float(cell.split("(")[1].rstrip("%) ")) for cell in row.split("|")[3:6]]
        self.assertAlmostEqual(sum(parts), 100, delta=1.5)
        self.assertAlmostEqual(parts[0], 100 * math.log(first) / math.log(0.9), delta=0.6)

    def test_markdown_has_a_row_per_pair(self):
        result = made_up("clang-o2", {"node -> class": 1.05})
        text = study.markdown(result)
        rows = [line for line in text.splitlines() if line.startswith("| clang-o2 |")]
        self.assertEqual(len(rows), len(study.LADDER) + 1)  # and one in the shares
        self.assertIn("| clang-o2 | node -> class | 1.050 [1.029, 1.071]", text)
        self.assertIn("slower", text)


class IdenticalAndRecordsTest(unittest.TestCase):
    def test_an_identical_pair_is_named_not_read_as_an_effect(self):
        result = made_up("clang-o3", {"3. Merge levels into the loops": 1.038})
        result.pairs[3].identical = "the same file content"
        text = study.markdown(result)
        row = [line for line in text.splitlines()
               if line.startswith("| clang-o3 | 3. Merge levels into the loops |")][0]
        self.assertIn("identical code (1.038 [", row)
        self.assertNotIn("slower", row)
        again = study.from_json(study.to_json(result))
        self.assertEqual(again.pairs[3].identical, "the same file content")

    def test_the_heading_says_what_the_intervals_hold_at(self):
        for confidence, words in ((1 - 0.05 / 3, "at 98.33% each, 95% for the three phases"),
                                  (0.95, "at 95% each, not corrected")):
            with self.subTest(confidence=confidence):
                result = made_up("gcc-o3", {})
                for pair in result.pairs:
                    pair.ratios = {phase: dataclasses.replace(r, confidence=confidence)
                                   for phase, r in pair.ratios.items()}
                self.assertIn(words, study.markdown(result))

    def test_the_committed_study_still_loads(self):
        folder = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "bench", "results")
        for name in sorted(os.listdir(folder)):
            if name.startswith("study-") and name.endswith(".json"):
                with self.subTest(name), open(os.path.join(folder, name)) as f:
                    loaded = study.from_json(f.read())
                    self.assertGreater(len(loaded.pairs), 0)
                    self.assertEqual(loaded.builds, {})  # recorded only from now on

    def test_a_build_folder_records_its_flags_and_binaries(self):
        with tempfile.TemporaryDirectory() as folder:
            os.makedirs(os.path.join(folder, "programs"))
            with open(os.path.join(folder, "programs", "nodeheap_bench"), "wb") as f:
                f.write(b"binary")
            with open(os.path.join(folder, "compile_commands.json"), "w") as f:
                json.dump([{"directory": folder, "file": "x.cpp", "command":
                            "/usr/bin/true -O3 -DNDEBUG -c x.cpp"}], f)
            record = provenance.record(folder, {"node": "programs/nodeheap_bench",
                                                "class": "programs/classheap_bench"})
        self.assertEqual(record["commands"], ["/usr/bin/true -O3 -DNDEBUG -c x.cpp"])
        self.assertEqual(record["compiler"], "/usr/bin/true")
        self.assertEqual(record["programs"]["node"], hashlib.sha256(b"binary").hexdigest())
        self.assertIsNone(record["programs"]["class"])


if __name__ == "__main__":
    unittest.main()
