"""The counting mode: reading callgrind's dumps, and counts that agree with
themselves exactly from run to run.

usage: test_counts.py [-v]                      the reading and the command line
       test_counts.py --determinism A B [-v]    two counting runs of A and B
                                                agree exactly; exits 77
                                                (skipped) without valgrind
"""

import json
import os
import sys
import tempfile
import unittest

from heapbench.measure import counts, runner
from heapbench.output import render
from heapbench.records.model import PhaseCounts, ProgramCounts
from heapbench.statistics import stats
from heapbench.study import design, report as study_report
from support import SKIP, run_compare

PROGRAMS: list = []


def dump(part, totals, calls=()):
    """A callgrind dump of one part: its totals, and calls as (callee, count)."""
    lines = ["# callgrind format", "version: 1", "cmd: prog", "part: %d" % part,
             "events: Ir Dr Dw I1mr D1mr D1mw ILmr DLmr DLmw", "fn=main"]
    for callee, number in calls:
        lines += ["cfn=%s" % callee, "calls=%d 12" % number, "12 %d" % (10 * number)]
    lines.append("totals: " + " ".join(str(v) for v in totals))
    return "\n".join(lines) + "\n"


class ParseTest(unittest.TestCase):
    def test_merge_calls_are_summed_over_every_merge_function(self):
        cases = [
            ("node style, recursion levels", [("Merge(Node*, Node*)", 5),
                                              ("Merge(Node*, Node*)'2", 7)], 12),
            ("class style", [("LeftistHeap::Merge(LeftistHeap, LeftistHeap)", 4),
                             ("LeftistHeap::Merge(LeftistHeap, LeftistHeap)'3", 1)], 5),
            ("other callees do not count", [("rand", 9), ("operator new(unsigned long)", 9),
                                            ("MergeSort(int*)", 9), ("Merge(Node*, Node*)", 1)],
             1),
        ]
        for name, calls, want in cases:
            with self.subTest(name):
                self.assertEqual(counts.parse_part(dump(2, [1] * 9, calls))[2], want)

    def test_trailing_zero_totals_are_filled_in(self):
        part, events, _ = counts.parse_part(dump(4, [100, 20, 10, 1, 7, 3, 1, 2]))
        self.assertEqual(part, 4)
        self.assertEqual(events["DLmr"], 2)
        self.assertEqual(events["DLmw"], 0)

    def test_phases_come_from_the_second_and_fourth_parts(self):
        parts = {n: ({"Ir": 1000 * n, "D1mr": n, "D1mw": 1, "DLmr": 2 * n, "DLmw": 0}, n)
                 for n in range(1, 6)}
        phases = counts.phase_counts(parts)
        self.assertEqual(phases["Insert"].instructions, 2000)
        self.assertEqual(phases["DeleteMax"].l1_data_misses, 5)
        self.assertEqual(phases["DeleteMax"].ll_data_misses, 8)
        self.assertEqual(phases["DeleteMax"].merge_calls, 4)
        del parts[5]
        with self.assertRaisesRegex(counts.CountError, "four clock readings"):
            counts.phase_counts(parts)

    def test_not_a_dump(self):
        with self.assertRaises(counts.CountError):
            counts.parse_part("hello\n")


def recorded(program, instructions, merge_calls, l1, ll):
    """The counts of one program, the same for both phases, per million operations."""
    phase = PhaseCounts(instructions=instructions * 1_000_000, merge_calls=merge_calls * 1_000_000,
                        l1_data_misses=l1 * 1_000_000, ll_data_misses=ll * 1_000_000)
    return ProgramCounts(program=program, phases={"Insert": phase, "DeleteMax": phase},
                         geometry=counts.geometry_text())


class RatioDirectionTest(unittest.TestCase):
    """B/A is B's count over A's wherever a count ratio is shown: two recorded
    count sets of known, unequal values, A's larger in every field."""

    A = recorded("/bin/a", 800, 20, 40, 4)
    B = recorded("/bin/b", 600, 5, 30, 1)
    WANT = {"instructions": "0.750", "Merge calls": "0.250", "L1 data misses": "0.750",
            "LL data misses": "0.250"}

    def test_the_report_and_its_markdown(self):
        document = runner.new_document(["/bin/a", "/bin/b"], 0, 2.0, None, 120.0)
        document.counts = {"A": self.A, "B": self.B}
        for markdown in (False, True):
            with self.subTest(markdown=markdown):
                text = render.render(document, None, markdown)
                for name, ratio in self.WANT.items():
                    rows = [line for line in text.splitlines()
                            if name in line and not line.startswith(render.COUNTS_CAVEAT)]
                    self.assertEqual(len(rows), 2, text)  # one per phase
                    for row in rows:
                        cells = row.replace("|", " ").split()
                        self.assertEqual(cells[-1], ratio, row)

    def test_the_study_table(self):
        pair = design.PairResult(setting="gcc-o3", step="node -> class", a="gcc-o3 node",
                                b="gcc-o3 class", ratios={phase: stats.ratio_of([], phase, 0.02)
                                                         for phase in design.PHASES},
                                counts=design.count_ratios(self.A, self.B), document={})
        result = design.Study(created="2026-12-22T12:00:00+00:00",
                             machine={"cpu_model": "Example CPU", "cores": 4},
                             settings={"settings": ["gcc-o3"], "rounds": 16, "cpu": 3,
                                       "margin_percent": 2.0, "counts": True},
                             pairs=[pair], seconds=60)
        row = [line for line in study_report.markdown(result).splitlines()
               if line.startswith("| gcc-o3 | node -> class")][0]
        self.assertTrue(row.rstrip(" |").endswith("| 0.750 | 0.250 | 0.750 | 0.250"), row)


class WithoutValgrindTest(unittest.TestCase):
    def test_says_so_in_one_line_and_exits_2(self):
        with tempfile.TemporaryDirectory() as folder:
            for name in ("a", "b"):
                path = os.path.join(folder, name)
                with open(path, "w") as f:
                    f.write("#!/bin/sh\n")
                os.chmod(path, 0o755)
            result = run_compare("--counts", os.path.join(folder, "a"), os.path.join(folder, "b"),
                                 env=dict(os.environ, PATH=folder))
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        self.assertIn("valgrind is not installed", result.stderr)
        self.assertIn("apt-get install valgrind", result.stderr)


class DeterminismTest(unittest.TestCase):
    def test_two_counting_runs_agree_exactly(self):
        # The second run starts from another folder, with an environment
        # 4,000 characters larger, and counts the same binaries through
        # links at paths some 60 characters longer: counting fixes all
        # three, so nothing changes but the programs' names.
        documents = []
        with tempfile.TemporaryDirectory() as folder:
            longer = os.path.join(folder, "a-folder-whose-name-makes-every-path-to-it-longer")
            os.mkdir(longer)
            linked = []
            for program in PROGRAMS:
                linked.append(os.path.join(longer, os.path.basename(program)))
                os.symlink(program, linked[-1])
            for run, (extra, programs) in enumerate((({}, PROGRAMS),
                                                      ({"HEAP_PADDING": "x" * 4000}, linked))):
                path = os.path.join(folder, "counts%d.json" % run)
                result = run_compare("--counts", "--json", path, *programs, timeout=1800,
                                     env=dict(os.environ, **extra), cwd=folder if run else None)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(path) as f:
                    documents.append(json.load(f)["counts"])
        for label in ("A", "B"):
            self.assertNotEqual(documents[0][label].pop("program"),
                                documents[1][label].pop("program"))
        self.assertEqual(documents[0], documents[1])
        for label in ("A", "B"):
            deletemax = documents[0][label]["phases"]["DeleteMax"]
            # A million removals from a heap of a million: work and misses
            # on every one, and the Merge recursion reached through calls.
            self.assertGreater(deletemax["instructions"], 100 * 1_000_000)
            self.assertGreater(deletemax["ll_data_misses"], 0)
            self.assertGreater(deletemax["merge_calls"], 1_000_000)
        self.assertIn("Counts explain a time; they do not predict one", result.stdout)

    def test_a_run_without_the_fixed_clock_is_refused(self):
        # Nothing preloaded: the program reads the real clock, and its
        # report shows it.
        with self.assertRaisesRegex(counts.CountError, "did not read the fixed clock"):
            counts.count(PROGRAMS[0], "")


if __name__ == "__main__":
    if sys.argv[1:2] == ["--determinism"]:
        PROGRAMS.extend(os.path.abspath(p) for p in sys.argv[2:4])
        del sys.argv[1:4]
        if counts.valgrind_missing():
            print("SKIPPED: " + counts.valgrind_missing())
            sys.exit(SKIP)
        unittest.main(defaultTest="DeterminismTest")
    unittest.main(defaultTest=["ParseTest", "RatioDirectionTest", "WithoutValgrindTest"])
