"""Reading the scaling benchmark's results: the median of the repetitions
and their range, aggregates skipped, and the table without a fit column."""

import json
import os
import tempfile
import unittest

from heapbench.study import scaling


def row(name, real_time, ops=1024, **extra):
    return dict({"name": name + "/manual_time", "run_name": name, "run_type": "iteration",
                 "real_time": real_time, "time_unit": "ns", "ops": ops}, **extra)


class LoadTest(unittest.TestCase):
    def load(self, rows):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "scaling.json")
            with open(path, "w") as f:
                json.dump({"context": {"date": "today"}, "benchmarks": rows}, f)
            return scaling.load(path)

    def test_repetitions_give_a_median_and_a_range(self):
        results, context = self.load([
            row("Insert/leftist-node/1024", 1024 * 30),
            row("Insert/leftist-node/1024", 1024 * 50),
            row("Insert/leftist-node/1024", 1024 * 40, merge_calls=3.0),
            dict(row("Insert/leftist-node/1024", 1024 * 999), run_type="aggregate",
                 aggregate_name="mean"),
            dict(row("Insert/leftist-node/2048", 0), error_occurred=True),
            row("Insert/std::priority_queue/1024", 1024 * 5),
        ])
        point = results["Insert"]["leftist-node"][1024]
        self.assertEqual((point["ns_per_op"], point["ns_min"], point["ns_max"]), (40, 30, 50))
        self.assertEqual(point["repetitions"], 3)
        self.assertNotIn(2048, results["Insert"]["leftist-node"])
        self.assertEqual(results["Insert"]["std::priority_queue"][1024]["ns_per_op"], 5)
        self.assertEqual(context["date"], "today")
        table = scaling.markdown(results, context)
        self.assertIn("| Insert: heap | 2^10 |", table)
        self.assertNotIn("fit", table)

    def test_no_rows_is_an_error(self):
        with self.assertRaises(ValueError):
            self.load([])

    def test_a_bad_row_is_named(self):
        good = row("Insert/leftist-node/1024", 1024 * 30)
        cases = [
            (dict(good, real_time="30"), "benchmarks[0].real_time: expected a number"),
            ({k: v for k, v in good.items() if k != "real_time"}, "benchmarks[0].real_time: missing"),
            (dict(good, real_time=-1.0), "benchmarks[0].real_time"),
            (dict(good, ops=0), "benchmarks[0].ops: 0"),
            (dict(good, time_unit="fortnights"), "benchmarks[0].time_unit: 'fortnights'"),
            (dict(good, run_name="Insert/leftist-node"), "benchmarks[0].run_name"),
            (dict(good, run_name="Insert/leftist-node/many"), "benchmarks[0].run_name"),
            ("a row", "benchmarks[0]: expected an object"),
        ]
        for bad, message in cases:
            with self.subTest(message), self.assertRaises(ValueError) as raised:
                self.load([bad])
            self.assertIn(message, str(raised.exception))


if __name__ == "__main__":
    unittest.main()
