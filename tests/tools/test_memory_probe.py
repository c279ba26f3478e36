"""The memory-speed probe beside every timed run: its one line read
strictly, taken on the run's own CPU just before it, and a probe that fails
costing the run nothing but its reading."""

import os
import stat
import sys
import unittest

from heapbench.measure import memory_probe, runner
from heapbench.output import export
from support import WithStubs

# A probe of the test's own: it prints what it is told to, or the CPU it
# was pinned to as its reading (100 + the CPU), so that where it ran shows.
PROBE = '''#!{python}
import os, sys
what = {what!r}
if what == "cpu":
    sys.stdout.write("ns per load: %d.00\\n" % (100 + min(os.sched_getaffinity(0))))
else:
    sys.stdout.write(what)
sys.exit({status!r})
'''


class ParseTest(unittest.TestCase):
    def test_only_the_probe_s_one_line_is_a_reading(self):
        cases = [
            ("ns per load: 152.31\n", 152.31),
            ("ns per load: 7\n", 7.0),
            ("ns per load: 152.31", None),  # cut short
            ("ns per load: 152.31\nmore\n", None),
            ("ns per load: -3.00\n", None),
            ("ns per load: 0.00\n", None),
            ("ns per load: nan\n", None),
            ("ns per load: 1e3\n", None),
            ("ns per load: 2000000.00\n", None),  # beyond any memory system
            ("ns/load: 152.31\n", None),
            ("", None),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                if expected is None:
                    with self.assertRaises(memory_probe.ProbeError):
                        memory_probe.parse(text)
                else:
                    self.assertEqual(memory_probe.parse(text), expected)


class ProbedRunTest(WithStubs):
    def probe(self, what="cpu", status=0):
        path = self.path("probe-%d" % len(os.listdir(self.temp.name)))
        with open(path, "w") as f:
            f.write(PROBE.format(python=sys.executable, what=what, status=status))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    def test_the_probe_runs_on_the_run_s_cpu_and_its_reading_is_kept(self):
        cpu = max(os.sched_getaffinity(0))
        program = self.stubs.make()
        run = runner.run_program(program, 60, cpu=cpu, probe=self.probe())
        self.assertTrue(run.ok, run.error)
        self.assertEqual((run.probe_ns, run.probe_error), (100.0 + cpu, None))
        # And it is read back from the results file as it was taken.
        document = runner.new_document([program, program], 1, 2.0, cpu, 60)
        document.runs.append(run)
        again = export.from_json(export.to_json(document)).runs[0]
        self.assertEqual((again.probe_ns, again.probe_error), (run.probe_ns, None))
        self.assertIn("probe_ns", export.to_csv(document).splitlines()[0])

    def test_a_probe_that_fails_leaves_the_run_and_says_why(self):
        cases = [
            ("exit 1", self.probe("ns per load: 1.00\n", status=1), "exit status 1"),
            ("another line", self.probe("fast\n"), "not \"ns per load: N\""),
            ("no such probe", self.path("none"), "could not start"),
        ]
        program = self.stubs.make()
        for what, probe, words in cases:
            with self.subTest(what):
                run = runner.run_program(program, 60, probe=probe)
                self.assertTrue(run.ok, run.error)
                self.assertEqual(run.deletemax, 0.5)
                self.assertIsNone(run.probe_ns)
                self.assertIn(words, run.probe_error)

    def test_without_a_probe_a_run_records_none(self):
        run = runner.run_program(self.stubs.make(), 60)
        self.assertEqual((run.probe_ns, run.probe_error), (None, None))

    def test_every_run_of_a_comparison_is_probed(self):
        document = runner.new_document([self.stubs.make(), self.stubs.make(factor=0.9)], 2, 2.0,
                                       None, 60)
        runner.measure(document, probe=self.probe())
        self.assertIsNone(document.failure)
        self.assertEqual(len(document.runs), 6)
        self.assertTrue(all(run.probe_ns is not None for run in document.runs))


if __name__ == "__main__":
    unittest.main()
