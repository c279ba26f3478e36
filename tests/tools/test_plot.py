"""The comparison's figure. Exits 77 (skipped) when no python3 here can
import matplotlib."""

import os
import sys
import unittest

from heapbench.output import matplotlib_env
from support import SKIP, WithStubs, run_compare


class PlotTest(WithStubs):
    def test_plot_shows_the_distributions_and_the_per_round_ratio(self):
        a = self.stubs.make(noise=0.01)
        b = self.stubs.make(factor=0.9, noise=0.01)
        result = run_compare("--rounds", "8", "--plot", self.path("plot.svg"), a, b)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("plot.svg")) as f:
            svg = f.read()
        for text in ("ms per run", "Insert: B/A per round", "DeleteMax: B/A per round",
                     "Total: B/A per round", "margin ±2%", "% interval [", "median 0.",
                     "round (run order)"):
            with self.subTest(text):
                self.assertTrue(text in svg, "%r not in the SVG" % text)
        result = run_compare("--rounds", "2", "--plot", self.path("plot.png"), a, b)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("plot.png"), "rb") as f:
            self.assertEqual(f.read(4), b"\x89PNG")


class StudyFiguresTest(unittest.TestCase):
    """Every committed study draws its table and figures again from its
    results file alone (study.py --report), in a folder of the test's own,
    and its committed figures are exactly those."""

    def test_every_committed_study_is_drawn_again(self):
        import glob
        import shutil
        import subprocess
        import tempfile
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        found = sorted(glob.glob(os.path.join(root, "bench", "results", "study-*.json.gz")) +
                       glob.glob(os.path.join(root, "bench", "results", "setups-*.json.gz")))
        self.assertTrue(found)
        for path in found:
            with self.subTest(os.path.basename(path)), tempfile.TemporaryDirectory() as folder:
                copy = os.path.join(folder, os.path.basename(path))
                shutil.copy(path, copy)
                # A merged study reads the files it was merged from beside it.
                for other in found:
                    if other != path:
                        os.symlink(other, os.path.join(folder, os.path.basename(other)))
                result = subprocess.run([sys.executable, os.path.join(root, "tools", "study.py"),
                                         "--report", copy, "--write"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                stem = copy[:-len(".json.gz")]
                for figure in (".png", "-headline.png"):
                    with open(stem + figure, "rb") as f:
                        drawn = f.read()
                    self.assertEqual(drawn[:4], b"\x89PNG", figure)
                    # The committed figure is the one --report draws today.
                    with open(path[:-len(".json.gz")] + figure, "rb") as f:
                        self.assertTrue(f.read() == drawn, "%s%s is not what --report draws: "
                                        "run python3 tools/study.py --report %s --write"
                                        % (path[:-len(".json.gz")], figure, path))
                with open(stem + ".md") as f:
                    self.assertEqual(f.read(), result.stdout)


class NoMatplotlibTest(WithStubs):
    @unittest.skipIf(matplotlib_env.can_import(sys.executable), "this interpreter has matplotlib")
    def test_missing_matplotlib_is_said_and_fails(self):
        a = self.stubs.make()
        # As if no other interpreter had it either: the tool must not restart.
        env = dict(os.environ, HEAP_TOOLS_RESTARTED_FOR_MATPLOTLIB="1")
        result = run_compare("--rounds", "1", "--plot", self.path("plot.png"), a, a, env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("plot not written: matplotlib cannot be imported", result.stderr)
        self.assertIn("B/A", result.stdout)  # the comparison itself is still reported
        self.assertFalse(os.path.exists(self.path("plot.png")))


if __name__ == "__main__":
    if not matplotlib_env.available_anywhere():
        print("SKIPPED: no python3 here can import matplotlib")
        sys.exit(SKIP)
    unittest.main()
