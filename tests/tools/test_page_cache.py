"""Whether the page cache's copy of a program moves its time: the design
(which boundaries drop the copies), the analysis on planted data of known
truth, the page-cache layer on a real file, and the command over stubs."""

import json
import os
import random
import signal
import subprocess
import sys
import time
import unittest
from unittest import mock

from heapbench.accuracy import page_cache
from heapbench.measure import file_pages
from heapbench.records.model import PHASES
from support import EVENT_SECONDS, TOOLS, WithStubs, delete, report_refuses_each, set_in


def planted(placement, drift=0.0, blocks=24, rounds=32, noise=0.05, seed=0):
    """Data as measure() records it: each drop draws both copies' placement
    anew (a block effect of sd `placement` on the log ratio), kept blocks
    keep the one before; `drift` is a random walk of the ratio from block
    to block that weighs on every boundary alike."""
    rng = random.Random(seed)
    plan = page_cache.drops(blocks, seed)
    found, effect, walk = [], 0.0, 0.0
    for block, dropped in enumerate(plan):
        if dropped:
            effect = rng.gauss(0, placement)
        walk += rng.gauss(0, drift)
        logs = {phase: [effect + walk + rng.gauss(0, noise) for _ in range(rounds)]
                for phase in PHASES}
        found.append({"block": block, "dropped": dropped,
                      "pages_before": [[0, 5], [0, 5]] if dropped else [[5, 5], [5, 5]],
                      "wall_seconds": 40.0, "rounds": rounds, "log_ratios": logs})
    return page_cache.data("/a/nodeheap_bench", 14, rounds, seed, found)


def skip_in_memory(test):
    """Skips `test` where its folder's pages cannot be dropped (a file
    system in memory): asked of the mount table, not of the page-cache
    layer, so that a fault of that layer fails the test instead of
    skipping it."""
    with open("/proc/self/mountinfo") as f:
        mounts = [line.split() for line in f]
    folder = os.path.realpath(test.temp.name)
    # The file system of the deepest mount point holding the folder.
    point, kind = max(((m[4], m[m.index("-") + 1]) for m in mounts
                       if folder == m[4] or folder.startswith(m[4].rstrip("/") + "/")),
                      key=lambda found: len(found[0]))
    if kind in ("tmpfs", "ramfs"):
        test.skipTest("the test's folder is on %s (%s): its pages cannot be dropped"
                      % (kind, point))


class DesignTest(unittest.TestCase):
    def test_the_first_block_and_half_the_boundaries_drop_the_copies(self):
        for blocks in (2, 3, 24, 25):
            with self.subTest(blocks=blocks):
                plan = page_cache.drops(blocks, 1)
                self.assertEqual(len(plan), blocks)
                self.assertTrue(plan[0])
                self.assertEqual(sum(plan[1:]), (blocks - 1) // 2)
        self.assertEqual(page_cache.drops(24, 1), page_cache.drops(24, 1))
        self.assertNotEqual(page_cache.drops(24, 1), page_cache.drops(24, 2))


class AnalysisTest(unittest.TestCase):
    def test_a_planted_placement_is_found_and_a_drift_is_not_taken_for_one(self):
        cases = [
            # (placement sd, drift per block, least share called, most share called)
            (0.0, 0.0, 0.0, 0.15),
            (0.0, 0.006, 0.0, 0.15),  # a drift weighs on both kinds of boundary
            (0.02, 0.0, 0.8, 1.0),
            (0.02, 0.006, 0.7, 1.0),
        ]
        for placement, drift, least, most in cases:
            with self.subTest(placement=placement, drift=drift):
                called, estimates, covered = 0, [], 0
                trials = 30
                for seed in range(trials):
                    found = page_cache.analysis(planted(placement, drift, seed=seed),
                                                shuffles=999, seed=seed)
                    called += found["p_value"] < 0.05
                    estimates.append(found["placement_sd"])
                    covered += found["placement_sd_bound"] >= placement
                    self.assertGreaterEqual(found["placement_sd_bound"],
                                            found["placement_sd"])
                self.assertGreaterEqual(called / trials, least)
                self.assertLessEqual(called / trials, most)
                self.assertGreaterEqual(covered / trials, 0.9)
                if placement:
                    self.assertAlmostEqual(sorted(estimates)[trials // 2], placement,
                                           delta=placement / 2)

    def test_the_ratio_of_the_copies_and_the_steps(self):
        found = page_cache.analysis(planted(0.0, seed=3), shuffles=99)
        low, high = found["ratio"][1:]
        self.assertLess(low, 1)
        self.assertGreater(high, 1)
        self.assertEqual(found["boundaries"], {"dropped": 11, "kept": 12})
        self.assertEqual(found["kept_not_resident"], 0)
        data = planted(0.0, seed=3)
        data["blocks"][2]["pages_before"] = [[3, 5], [5, 5]]
        data["blocks"][2]["dropped"] = False
        self.assertEqual(page_cache.analysis(data, shuffles=99)["kept_not_resident"], 1)
        text = page_cache.markdown(data)
        self.assertIn("the kernel had dropped some of their pages itself", text)

    def test_runs_of_the_experiment_pool(self):
        for truth in (0.0, 0.015):
            with self.subTest(truth=truth):
                runs = [planted(truth, blocks=blocks, seed=seed)
                        for blocks, seed in ((24, 11), (40, 12))]
                alone = [page_cache.placement([run], shuffles=999) for run in runs]
                both = page_cache.placement(runs, shuffles=999)
                # More steps, a tighter bound than either run gives alone.
                self.assertLess(both["bound"], min(found["bound"] for found in alone))
                self.assertGreaterEqual(both["bound"], truth)
                self.assertEqual(both["p"] < 0.05, truth > 0, both)
        self.assertIsNone(page_cache.placement([planted(0.0, blocks=2)]))

    def test_too_few_blocks_give_no_test(self):
        found = page_cache.analysis(planted(0.02, blocks=2), shuffles=99)
        self.assertIsNone(found["p_value"])
        self.assertIn("| - |", page_cache.markdown(planted(0.02, blocks=2)))


class FilePagesTest(WithStubs):
    def test_a_dropped_file_has_no_page_until_it_is_read(self):
        path = self.path("file")
        with open(path, "wb") as f:
            f.write(b"x" * 3 * 4096 + b"y")
        skip_in_memory(self)
        self.assertEqual(file_pages.evict(path), 0)
        self.assertEqual(file_pages.resident(path), (0, 4))
        with open(path, "rb") as f:
            f.read()
        self.assertEqual(file_pages.resident(path), (4, 4))
        self.assertEqual(file_pages.evict(path), 0)
        open(self.path("empty"), "w").close()
        self.assertEqual(file_pages.resident(self.path("empty")), (0, 0))
        with self.assertRaises(OSError):
            file_pages.resident(self.path("missing"))

    def test_a_copy_that_cannot_be_dropped_stops_the_experiment(self):
        program = self.stubs.make()
        with mock.patch.object(file_pages, "evict", return_value=2), \
                self.assertRaisesRegex(RuntimeError, "left 2 pages .*tmpfs"):
            page_cache.measure(program, 0, 6, 3, 1, self.temp.name)
        self.assertEqual(self.stubs.runs_of(program), 0)


class PageCacheCommandTest(WithStubs):
    def run_tool(self, *options, **kwargs):
        # The tool's copies go to TMPDIR: the test's own folder.
        environment = dict(os.environ, TMPDIR=self.temp.name)
        return subprocess.run([sys.executable, os.path.join(TOOLS, "runner_error.py"),
                               "page-cache", *options], capture_output=True, text=True,
                              timeout=300, env=environment, **kwargs)

    def test_a_short_run_over_a_stub(self):
        skip_in_memory(self)
        program = self.stubs.make(noise=0.02)
        out = self.path("pc.json")
        done = self.run_tool("--program", program, "--rounds", "6", "--blocks", "5",
                             "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out) as f:
            data = page_cache.read(json.load(f))
        self.assertEqual([b["dropped"] for b in data["blocks"]], page_cache.drops(5, 1))
        self.assertEqual([b["rounds"] for b in data["blocks"]], [6] * 5)
        kept = []
        for block in data["blocks"]:
            residents = [resident for resident, _ in block["pages_before"]]
            pages = [total for _, total in block["pages_before"]]
            if block["dropped"]:
                self.assertEqual(residents, [0, 0])
            else:
                kept.append(residents == pages)
        # The block before a kept one ran both copies, but the page cache may
        # still lose them: to the kernel when memory runs short, or to a drop of
        # the whole cache from outside the project (seen here in CI: /proc/vmstat's
        # drop_pagecache counts a dozen such drops a day, the kernel's reclaim
        # none). The report must say so; a loss before every kept block would be
        # the tool's own drop.
        self.assertTrue(any(kept), "the copies were dropped before every block that keeps them")
        if not all(kept):
            self.assertIn("Before %d of the blocks that kept the copies, the kernel had dropped"
                          % kept.count(False), done.stdout)
        self.assertNotIn("Incomplete", done.stdout)
        again = self.run_tool("--report", "--out", out)
        self.assertEqual(again.returncode, 0, again.stderr)
        with open(self.path("pc.md")) as f:
            self.assertEqual(f.read(), again.stdout)
        self.assertEqual(again.stdout, done.stdout)
        self.assertEqual(sorted(os.listdir(self.temp.name)),
                         sorted(["pc.json", "pc.md", "runs"] + [
                             n for n in os.listdir(self.temp.name) if n.startswith("stub")]),
                         "the tool left its copies behind")

    def test_a_failing_block_keeps_the_blocks_before_it(self):
        # Both copies count their runs in one file: a block is 14 runs (a warm-up
        # and 6 rounds of each), so the 21st run is in the second block.
        program = self.stubs.make(crash_on=20)
        out = self.path("pc.json")
        done = self.run_tool("--program", program, "--rounds", "6", "--blocks", "4",
                             "--out", out)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("the comparison of block", done.stderr)
        with open(out) as f:
            kept = page_cache.read(json.load(f))
        self.assertEqual(len(kept["blocks"]), 1)
        self.assertEqual(kept["incomplete"], "stopped by a failure after 1 blocks")

    def test_a_signal_keeps_the_blocks_measured(self):
        slow = self.stubs.make(sleep=0.05)
        out = self.path("pc.json")
        tool = subprocess.Popen([sys.executable, os.path.join(TOOLS, "runner_error.py"),
                                 "page-cache", "--program", slow, "--rounds", "6", "--blocks",
                                 "40", "--out", out], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, TMPDIR=self.temp.name))
        self.addCleanup(tool.kill)
        deadline = time.monotonic() + EVENT_SECONDS
        while time.monotonic() < deadline and not os.path.exists(out):
            time.sleep(0.05)  # the first block is kept
        self.assertTrue(os.path.exists(out), "no block was kept")
        tool.send_signal(signal.SIGINT)
        _, stderr = tool.communicate(timeout=EVENT_SECONDS)
        self.assertEqual(tool.returncode, 128 + signal.SIGINT, stderr)
        self.assertNotIn("Traceback", stderr)
        with open(out) as f:
            kept = page_cache.read(json.load(f))
        self.assertRegex(kept["incomplete"], r"^interrupted by SIGINT after \d+ blocks$")

    def test_a_report_of_a_bad_file_names_the_field(self):
        good = planted(0.0, blocks=4, rounds=8)
        cases = [
            ("another schema", set_in(["schema"], "heap-runner-error/1"), "schema"),
            ("blocks out of order", set_in(["blocks", 1, "block"], 3), "blocks[1].block"),
            ("pages that are not counts", set_in(["blocks", 0, "pages_before"], [[1, 2]]),
             "blocks[0].pages_before"),
            ("more pages resident than the file has",
             set_in(["blocks", 0, "pages_before"], [[6, 5], [0, 5]]), "blocks[0].pages_before"),
            ("a log ratio that is text",
             set_in(["blocks", 2, "log_ratios", "DeleteMax"], ["x"]),
             "blocks[2].log_ratios.DeleteMax[0]"),
            ("an impossible log ratio",
             set_in(["blocks", 2, "log_ratios", "Insert"], [1e300]),
             "blocks[2].log_ratios.Insert[0]"),
            ("no seed", delete(["seed"]), "seed"),
        ]
        report_refuses_each(self, good, cases, "page-cache")


if __name__ == "__main__":
    unittest.main()
