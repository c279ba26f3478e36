"""Tests of tools/compare.py: parsing, schedule, statistics, verdicts, and whole
runs against small stub programs that print scripted times.

usage: compare_test.py [--plot-only]

With --plot-only it runs only the plot test, and exits 77 (reported by CTest
as skipped) when no python3 on this machine can import matplotlib.
"""

import csv
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tools"))
import compare  # noqa: E402
import matplotlib_python  # noqa: E402

SKIP = 77
COMPARE = os.path.abspath(compare.__file__)

# A stub benchmark program. Every run counts itself twice: in a file shared by
# both stubs of a comparison (the global run number, which drives a linear
# drift of the times) and in a file of its own (to crash on a given run).
STUB = '''#!{python}
import os, signal, sys, time

def bump(path):
    n = int(open(path).read()) if os.path.exists(path) else 0
    with open(path, "w") as f:
        f.write(str(n + 1))
    return n

shared = bump({shared!r})
own = bump({own!r})
if own == {crash_on!r}:
    sys.stderr.write("stub crashing\\n")
    sys.stderr.flush()
    os.kill(os.getpid(), signal.SIGSEGV)
time.sleep({sleep!r})
scale = {factor!r} * (1 + {drift!r} * shared)
output = {output!r}
if output is None:
    output = "Insert: %g\\nDeleteMax: %g\\n" % (0.1 * scale, 0.5 * scale)
sys.stdout.write(output)
sys.stderr.write({stderr!r})
sys.exit({status!r})
'''


class StubFactory:
    def __init__(self, directory):
        self.directory = directory
        self.shared = os.path.join(directory, "runs")
        self.count = 0

    def make(self, factor=1.0, drift=0.0, crash_on=None, output=None, stderr="", status=0,
             sleep=0.0):
        self.count += 1
        path = os.path.join(self.directory, "stub%d" % self.count)
        with open(path, "w") as f:
            f.write(STUB.format(python=sys.executable, shared=self.shared, own=path + ".runs",
                                crash_on=crash_on, factor=factor, drift=drift, output=output,
                                stderr=stderr, status=status, sleep=sleep))
        os.chmod(path, 0o755)
        return path

    def runs_of(self, stub):
        path = stub + ".runs"
        if not os.path.exists(path):
            return 0
        with open(path) as f:
            return int(f.read())


def run_compare(*arguments):
    return subprocess.run([sys.executable, COMPARE] + list(arguments), capture_output=True,
                          text=True, timeout=300)


class WithStubs(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.stubs = StubFactory(self.temp.name)

    def tearDown(self):
        self.temp.cleanup()

    def path(self, name):
        return os.path.join(self.temp.name, name)


class ParseReportTest(unittest.TestCase):
    BAD_OUTPUTS = [
        ("empty", ""),
        ("one line", "Insert: 0.1\n"),
        ("three lines", "Insert: 0.1\nDeleteMax: 0.2\nDone\n"),
        ("blank line after", "Insert: 0.1\nDeleteMax: 0.2\n\n"),
        ("no final newline", "Insert: 0.1\nDeleteMax: 0.2"),
        ("wrong order", "DeleteMax: 0.2\nInsert: 0.1\n"),
        ("wrong label", "insert: 0.1\nDeleteMax: 0.2\n"),
        ("no blank after label", "Insert:0.1\nDeleteMax: 0.2\n"),
        ("two blanks after label", "Insert:  0.1\nDeleteMax: 0.2\n"),
        ("unit after number", "Insert: 0.1 s\nDeleteMax: 0.2\n"),
        ("not a number", "Insert: fast\nDeleteMax: 0.2\n"),
        ("missing number", "Insert: \nDeleteMax: 0.2\n"),
        ("negative", "Insert: 0.1\nDeleteMax: -0.2\n"),
        ("not a number (nan)", "Insert: nan\nDeleteMax: 0.2\n"),
        ("infinite", "Insert: 0.1\nDeleteMax: inf\n"),
        ("leading text", "Result Insert: 0.1\nDeleteMax: 0.2\n"),
    ]

    def test_bad_outputs_are_rejected(self):
        for name, output in self.BAD_OUTPUTS:
            with self.subTest(name):
                with self.assertRaises(compare.RunError):
                    compare.parse_report(output)

    def test_good_outputs(self):
        cases = [
            ("general notation", "Insert: 0.0828904\nDeleteMax: 0.629521\n", 0.0828904, 0.629521),
            ("zero and exponent", "Insert: 0\nDeleteMax: 1e-05\n", 0.0, 1e-05),
            ("CRLF line ends", "Insert: 2.5\r\nDeleteMax: 1e+06\r\n", 2.5, 1e6),
        ]
        for name, output, insert, deletemax in cases:
            with self.subTest(name):
                self.assertEqual(compare.parse_report(output),
                                 {"Insert": insert, "DeleteMax": deletemax})


class RunProgramTest(WithStubs):
    def test_failing_runs_are_recorded_with_status_and_stderr(self):
        cases = [
            ("non-zero exit", dict(status=3), "exit status 3", 3, None),
            ("signal", dict(crash_on=0), "signal 11", None, 11),
            ("writes to stderr", dict(stderr="warning\n"), "standard error", 0, None),
            ("bad output", dict(output="Insert: 1\n"), "expected 2 lines", 0, None),
            ("timeout", dict(sleep=5.0), "timed out", None, 9),
        ]
        for name, behaviour, error, status, signal_number in cases:
            with self.subTest(name):
                record = compare.run_program(self.stubs.make(**behaviour), timeout=1.0)
                self.assertFalse(record["ok"])
                self.assertIn(error, record["error"])
                self.assertEqual(record["exit_status"], status)
                self.assertEqual(record["signal"], signal_number)

    def test_good_run_records_times_wall_time_and_rss(self):
        record = compare.run_program(self.stubs.make(), timeout=30.0)
        self.assertTrue(record["ok"], record["error"])
        self.assertEqual((record["insert"], record["deletemax"]), (0.1, 0.5))
        self.assertGreater(record["wall_seconds"], 0)
        self.assertGreater(record["max_rss_kib"], 0)


class ScheduleTest(unittest.TestCase):
    def test_every_four_rounds_are_balanced(self):
        for rounds in (4, 8, 16, 20):
            with self.subTest(rounds=rounds):
                sequence = [label for r in range(rounds) for label in compare.round_order(r)]
                firsts = [compare.round_order(r)[0] for r in range(rounds)]
                self.assertEqual(firsts.count("A"), rounds // 2)
                self.assertEqual(sorted(compare.round_order(0)), ["A", "B"])
                # Equal mean position in time: a linear drift cancels.
                positions = {label: sum(i for i, l in enumerate(sequence) if l == label)
                             for label in "AB"}
                self.assertEqual(positions["A"], positions["B"])

    def test_pattern_is_abba_baab(self):
        sequence = "".join(label for r in range(4) for label in compare.round_order(r))
        self.assertEqual(sequence, "ABBABAAB")


class IntervalTest(unittest.TestCase):
    # Exact sign-test ranks: the largest k with P(X <= k-1) <= 0.025 for
    # X ~ Binomial(n, 1/2), and the coverage 1 - 2 P(X <= k-1).
    KNOWN = [
        (5, 0, 0.0),  # even (x(1), x(5)) covers only 1 - 2/32 = 93.75%
        (6, 1, 1 - 2 / 64),
        (10, 2, 1 - 2 * 11 / 1024),
        (16, 4, 1 - 2 * 697 / 65536),
        (20, 6, 1 - 2 * 21700 / 1048576),
    ]

    def test_sign_test_ranks_match_binomial_tables(self):
        for n, k, coverage in self.KNOWN:
            with self.subTest(n=n):
                rank, got = compare.sign_test_rank(n)
                self.assertEqual(rank, k)
                self.assertAlmostEqual(got, coverage, places=12)
                if k:
                    self.assertGreaterEqual(got, 0.95)

    def test_interval_takes_the_order_statistics(self):
        values = [10, 3, 7, 1, 9, 2, 8, 4, 6, 5]
        low, high, _ = compare.median_interval(values)
        self.assertEqual((low, high), (2, 9))
        low, high, coverage = compare.median_interval([1, 2, 3])
        self.assertEqual((low, high, coverage), (-math.inf, math.inf, 0.0))


class VerdictTest(unittest.TestCase):
    CASES = [
        ("below the margin", 0.90, 0.95, "faster"),
        ("below 1, partly inside the margin", 0.97, 0.99, "faster"),
        ("above the margin", 1.05, 1.10, "slower"),
        ("inside the margin", 0.99, 1.01, "equivalent"),
        ("exactly the margin", 0.98, 1.02, "equivalent"),
        ("straddling the lower edge", 0.97, 1.01, "inconclusive"),
        ("straddling the upper edge", 0.99, 1.03, "inconclusive"),
        ("wider than the margin", 0.90, 1.10, "inconclusive"),
        ("no interval", -math.inf, math.inf, "inconclusive"),
    ]

    def test_verdicts(self):
        for name, low, high, want in self.CASES:
            with self.subTest(name):
                self.assertEqual(compare.verdict(low, high, 0.02), want)

    def test_inconclusive_says_how_many_more_rounds(self):
        # Log-ratios spread around 1%: deciding needs a narrower interval.
        logs = [math.log(r) for r in (0.97, 1.05, 0.99, 1.03, 1.00, 1.04, 0.98, 1.02, 1.01, 0.96)]
        more = compare.rounds_to_decide(logs, 0.02)
        self.assertIsNotNone(more)
        self.assertGreater(more, 0)
        self.assertEqual(compare.rounds_to_decide(logs[:3], 0.02), 3)  # up to 6 first


class OutlierTest(unittest.TestCase):
    def test_far_values_are_flagged_and_kept(self):
        values = [1.00, 1.01, 0.99, 1.02, 0.98, 1.00, 3.00]
        self.assertEqual(compare.outliers(values), [6])
        self.assertEqual(compare.outliers([1.0] * 5), [])


class WholeRunTest(WithStubs):
    def verdicts(self, document):
        return {phase: document["analysis"]["phases"][phase]["ratio"]["verdict"]
                for phase in compare.PHASES}

    def compare_stubs(self, a, b, *options):
        out = self.path("results.json")
        result = run_compare("--json", out, *options, a, b)
        with open(out) as f:
            # Strict JSON: NaN and Infinity are not numbers there.
            return result, json.load(f, parse_constant=self.fail)

    def test_identical_programs_under_drift_are_never_faster_or_slower(self):
        # Both stubs slow down 3% per run, more than the margin. Were the
        # order not balanced, the one run second would always look slower.
        a = self.stubs.make(drift=0.03)
        b = self.stubs.make(drift=0.03)
        result, document = self.compare_stubs(a, b, "--rounds", "16")
        self.assertEqual(result.returncode, 0, result.stderr)
        for phase, word in self.verdicts(document).items():
            with self.subTest(phase):
                self.assertNotIn(word, ("faster", "slower"))

    def test_a_faster_program_is_reported_faster(self):
        a = self.stubs.make()
        b = self.stubs.make(factor=0.8)
        result, document = self.compare_stubs(a, b, "--rounds", "8")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(set(self.verdicts(document).values()), {"faster"})
        ratio = document["analysis"]["phases"]["Total"]["ratio"]["median"]
        self.assertAlmostEqual(ratio, 0.8, places=3)
        self.assertIn("B faster by 20.0%", result.stdout)
        self.assertEqual(result.stderr, "")  # no progress line when stderr is not a terminal
        self.assertEqual(len(document["runs"]), 2 * (8 + 1))

    def test_a_crashing_program_fails_loudly_and_keeps_the_rounds_done(self):
        a = self.stubs.make()
        b = self.stubs.make(crash_on=3)  # warm-up, then rounds 1 and 2 succeed
        result, document = self.compare_stubs(a, b, "--rounds", "8")
        self.assertEqual(result.returncode, 1)
        self.assertIn("signal 11", result.stderr)
        self.assertIn("stub crashing", result.stderr)
        self.assertIn("round 3", result.stderr)
        self.assertIn("RUN FAILED", result.stdout)
        self.assertEqual(document["analysis"]["rounds"], 2)
        self.assertIn("2 complete rounds", result.stdout)
        failed = [run for run in document["runs"] if not run["ok"]]
        self.assertEqual(len(failed), 1)
        self.assertEqual(failed[0]["signal"], 11)
        self.assertEqual(failed[0]["stderr"], "stub crashing\n")
        self.assertEqual(self.stubs.runs_of(b), 4)  # nothing ran after the failure

    def test_saved_results_reanalyze_to_the_same_report(self):
        a = self.stubs.make(drift=0.01)
        b = self.stubs.make(factor=0.9, drift=0.01)
        result, _ = self.compare_stubs(a, b, "--rounds", "6", "--csv", self.path("runs.csv"))
        again = run_compare("analyze", self.path("results.json"))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, result.stdout)
        with open(self.path("runs.csv")) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 2 * 7)
        self.assertEqual(rows[0]["warmup"], "True")
        markdown = run_compare("analyze", self.path("results.json"), "--markdown")
        self.assertIn("| phase | B/A | 95% CI | verdict |", markdown.stdout)

    def test_bad_arguments_run_nothing(self):
        a = self.stubs.make()
        not_executable = self.path("plain")
        open(not_executable, "w").close()
        cases = [
            ("unknown option", ["--bogus", a, a]),
            ("rounds below 1", ["--rounds", "0", a, a]),
            ("rounds not a number", ["--rounds", "many", a, a]),
            ("one program", [a]),
            ("missing program", [a, self.path("missing")]),
            ("not executable", [a, not_executable]),
            ("unknown plot format", ["--plot", "out.jpg", a, a]),
            ("margin out of range", ["--margin", "-1", a, a]),
        ]
        for name, arguments in cases:
            with self.subTest(name):
                result = run_compare(*arguments)
                self.assertEqual(result.returncode, 2)
                self.assertIn("usage:", result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertEqual(self.stubs.runs_of(a), 0)


class NoMatplotlibTest(WithStubs):
    @unittest.skipIf(matplotlib_python.can_import(sys.executable),
                     "this interpreter has matplotlib")
    def test_missing_matplotlib_is_said_and_fails(self):
        a = self.stubs.make()
        # As if no other interpreter had it either: the tool must not restart.
        env = dict(os.environ, HEAP_TOOLS_RESTARTED_FOR_MATPLOTLIB="1")
        result = subprocess.run([sys.executable, COMPARE, "--rounds", "1", "--plot",
                                 self.path("plot.png"), a, a], capture_output=True, text=True,
                                env=env, timeout=60)
        self.assertEqual(result.returncode, 1)
        self.assertIn("plot not written: matplotlib cannot be imported", result.stderr)
        self.assertIn("B/A", result.stdout)  # the comparison itself is still reported
        self.assertFalse(os.path.exists(self.path("plot.png")))


class PlotTest(WithStubs):
    def test_plot_is_written(self):
        a = self.stubs.make()
        b = self.stubs.make(factor=0.9)
        for name in ("plot.png", "plot.svg"):
            with self.subTest(name):
                result = run_compare("--rounds", "3", "--plot", self.path(name), a, b)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(self.path(name), "rb") as f:
                    head = f.read(512)
                self.assertTrue(head.startswith(b"\x89PNG") or b"<svg" in head, head[:40])


if __name__ == "__main__":
    if sys.argv[1:] == ["--plot-only"]:
        if not matplotlib_python.available_anywhere():
            print("SKIPPED: no python3 here can import matplotlib")
            sys.exit(SKIP)
        unittest.main(argv=[sys.argv[0], "-v", "PlotTest"])
    unittest.main(argv=[sys.argv[0], "-v"], defaultTest=[
        name for name, value in list(globals().items())
        if isinstance(value, type) and issubclass(value, unittest.TestCase)
        and name not in ("PlotTest", "WithStubs")])
