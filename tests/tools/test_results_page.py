"""docs/results.md is made from the committed results, not copied by hand:
the committed page is exactly what the command makes, and the page follows
a change in a results file."""

import dataclasses
import glob
import gzip
import json
import math
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

from heapbench.accuracy import noise
from heapbench.measure import runner
from heapbench.output import export
from heapbench.pages import results_page
from heapbench.programs import build
from heapbench.records.model import Run
from heapbench.records.vocabulary import Verdict
from heapbench.statistics import stats
from heapbench.study import correction, design, report as study_report, results_file
from support import checkout_copy, DATA, read_data, write_data


def results_page_command(root, *options):
    return subprocess.run([sys.executable, os.path.join(root, "tools", "results_page.py"),
                           "--root", root, *options], capture_output=True, text=True,
                          timeout=300)


def checkout(root, newest_text=None, compressed=False):
    """A checkout at `root` of the tools and the committed study, and beside
    it, when given, a newer "study" file of `newest_text`; returns the
    page's path."""
    checkout_copy(root)
    folder = os.path.join(root, results_page.RESULTS)
    os.makedirs(folder)
    os.makedirs(os.path.join(root, "docs"))
    shutil.copy(results_page.newest(build.ROOT, "study"), folder)
    if newest_text is not None:
        name = "study-2030-01-01-example-4-cores.json" + (".gz" if compressed else "")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(newest_text.encode() if isinstance(newest_text, str) else newest_text)
    return os.path.join(root, results_page.PAGE)


def planted_stages(cpu_sd, slope, seed, count=40, stages=8, rounds=32):
    """Pairs' stages on 4 CPUs, each CPU a log ratio effect of sd
    `cpu_sd` of its own for the pair, a stage's speed moving its log
    ratio by `slope` times its log time, and the rounds' own noise."""
    rng = random.Random(seed)
    found = []
    for _ in range(count):
        effects = [rng.gauss(0, cpu_sd) for _ in range(4)]
        pair = []
        for stage in range(stages):
            cpu = rng.randrange(4)
            speed = rng.gauss(0, 0.1)
            logs = [effects[cpu] + slope * speed + rng.gauss(0, 0.05)
                    for _ in range(rounds)]
            times = [speed + rng.gauss(0, 0.03) for _ in range(rounds)]
            pair.append((cpu, logs, times))
        found.append(pair)
    return found


class ResultsPageTest(unittest.TestCase):
    def test_the_committed_page_is_current(self):
        with open(os.path.join(build.ROOT, results_page.PAGE)) as f:
            committed = f.read()
        self.assertEqual(committed, results_page.page(),
                         "docs/results.md is not current: run python3 tools/results_page.py")

    def test_the_readmes_answer_is_current(self):
        # The answer's table and resolution line are made from the committed
        # answer; a cell edited by hand, or a newer answer, makes this fail.
        with open(os.path.join(build.ROOT, results_page.README)) as f:
            committed = f.read()
        self.assertIn(results_page.README_BEGIN, committed)
        self.assertEqual(committed, results_page.readme(build.ROOT),
                         "the README's answer is not current: run python3 tools/results_page.py")

    def test_the_committed_noise_page_is_current(self):
        with open(os.path.join(build.ROOT, results_page.NOISE_PAGE)) as f:
            committed = f.read()
        self.assertEqual(committed, results_page.noise_page(),
                         "docs/noise.md is not current: run python3 tools/results_page.py")

    def test_every_committed_study_table_is_what_its_report_writes(self):
        found = [path for kind in ("study", "setups", "launch")
                 for path in glob.glob(os.path.join(build.ROOT, results_page.RESULTS,
                                                    "%s-*.json.gz" % kind))]
        self.assertTrue(found)
        for path in sorted(found):
            with self.subTest(os.path.basename(path)):
                study = results_file.read(path)
                if study.schema == design.SCHEMA:
                    correction.correct(study)
                with open(path[:-len(".json.gz")] + ".md") as f:
                    self.assertEqual(f.read(), study_report.markdown(study),
                                     "not current: python3 tools/study.py --report %s --write"
                                     % path)

    def test_runs_of_one_build_whose_intervals_do_not_meet(self):
        cases = [
            # (build, [centre, low, high]) in the order measured; the pairs apart
            ([("gcc", [0.93, 0.92, 0.94]), ("gcc", [0.95, 0.945, 0.96])],
             [("gcc", "0.9300", "0.9500")]),
            ([("gcc", [0.93, 0.92, 0.94]), ("gcc", [0.935, 0.93, 0.95])], []),  # they meet
            ([("gcc", [0.93, 0.92, 0.94]), ("clang", [0.98, 0.97, 0.99])], []),  # two builds
            ([("gcc", [0.96, 0.95, 0.97]), ("gcc", [0.93, 0.92, 0.94]),
              ("gcc", [0.955, 0.935, 0.975])], [("gcc", "0.9600", "0.9300")]),
        ]
        for measured, apart in cases:
            with self.subTest(measured):
                self.assertEqual(noise.disjoint(measured), apart)

    def test_the_levels_of_the_variance_recover_what_was_planted(self):
        rng = random.Random(4)
        cases = [
            # (stage-to-stage sd planted, within sd, stages, rounds a stage)
            (0.015, 0.05, 400, 16),
            (0.0, 0.05, 400, 16),
            (0.007, 0.02, 400, 32),
        ]
        for between, within, stages, rounds in cases:
            with self.subTest(between=between, within=within):
                groups = []
                for _ in range(stages):
                    shift = rng.gauss(0, between)
                    groups.append([shift + rng.gauss(0, within) for _ in range(rounds)])
                found_within, found_between = noise.stage_components(groups)
                self.assertAlmostEqual(math.sqrt(found_within), within, delta=0.1 * within)
                self.assertAlmostEqual(math.sqrt(found_between), between, delta=0.003)
        self.assertIsNone(noise.stage_components([[0.1, 0.2, 0.3]]))
        # Runs whose estimates move by 1% beyond their own errors of 0.5%.
        groups = []
        for _ in range(300):
            truth = rng.gauss(0, 0.05)
            groups.append([(truth + rng.gauss(0, 0.01) + rng.gauss(0, 0.005), 0.005)
                           for _ in range(3)])
        found = noise.beyond_errors(groups)
        self.assertAlmostEqual(found["between sd"], 0.01, delta=0.0015)
        self.assertAlmostEqual(found["run sd"], 0.005, places=9)
        honest = noise.beyond_errors([[(rng.gauss(0, 0.005), 0.005) for _ in range(3)]
                                      for _ in range(300)])
        self.assertLess(honest["between sd"], 0.002)

    def test_the_causes_recover_what_was_planted(self):
        cases = [
            # (CPU sd, slope planted): the CPU's part and the slope found
            (0.0, 0.0),
            (0.01, 0.0),
            (0.0, 0.1),
        ]
        for cpu_sd, slope in cases:
            with self.subTest(cpu_sd=cpu_sd, slope=slope):
                planted = planted_stages(cpu_sd, slope, seed=5)
                cpus = noise.cpu_component(planted)
                self.assertEqual(cpus["pairs"], 40)
                self.assertAlmostEqual(cpus["cpu sd"], cpu_sd, delta=0.004)
                self.assertEqual(cpus["p"] < 0.05, cpu_sd > 0, cpus)
                # The machine's speed moves the stages, whatever their CPU.
                self.assertAlmostEqual(cpus["stage sd"], slope * 0.1, delta=0.004)
                speed = noise.speed_slope(planted)
                self.assertLessEqual(speed["low"], slope)
                self.assertGreaterEqual(speed["high"], slope)
                self.assertEqual(speed["low"] <= 0 <= speed["high"], slope == 0)
                self.assertAlmostEqual(speed["explained sd"], abs(slope) * 0.1, delta=0.003)
        one_cpu = [[(3, [0.01, 0.02, 0.0], [0.0, 0.0, 0.0])] * 3] * 5
        self.assertEqual(noise.cpu_component(one_cpu)["pairs"], 0)
        self.assertIsNone(noise.speed_slope(one_cpu))  # every stage as fast

    def test_a_slope_adjusts_out_of_sample_only_where_every_run_has_it(self):
        cases = [
            # (each run's slope): whether the held-out runs' stage levels fall
            ((0.1, 0.1, 0.1, 0.1), True),
            ((0.0, 0.0, 0.0, 0.0), False),
            # Each run slopes, but not alike: the others' slope is the wrong one.
            ((0.1, -0.1, 0.1, -0.1), False),
        ]
        for slopes, lowers in cases:
            with self.subTest(slopes=slopes):
                runs = [planted_stages(0.0, slope, seed=seed, count=20)
                        for seed, slope in enumerate(slopes)]
                held = noise.speed_out_of_sample(runs)
                self.assertEqual(len(held), len(runs))
                for run in held:
                    if lowers:
                        self.assertLess(run["after"], run["before"] - 0.004, run)
                    else:
                        self.assertGreaterEqual(run["after"], run["before"] - 0.001, run)

    def test_preemption_counts_the_measured_runs_of_timed_pairs_only(self):
        def pair(switches, role=design.Role.LADDER, identical=None):
            # Each count one run, A and B in turn, after a warm-up round whose
            # 99 switches are no measured run's.
            document = runner.new_document(["/a", "/b"], None, 2.0, 3, 120.0, 60.0)
            for n, count in enumerate([99, 99] + switches):
                document.runs.append(Run(
                    round=n // 2, warmup=n < 2, label="AB"[n % 2], program="/p", ok=True,
                    insert=0.1, deletemax=0.5, wall_seconds=0.7, max_rss_kib=1000,
                    exit_status=0, signal=None, stdout="", stderr="", stdout_bytes=40,
                    stderr_bytes=0, error=None, involuntary_switches=count, major_faults=0))
            document = json.loads(export.to_json(document))
            return design.PairResult(setting="s", step="x", a="a", b="b", ratios={},
                                     counts=None, document=document, role=role,
                                     identical=identical)

        def study(*pairs):
            return design.Study(created="2027-01-03T00:00:00+00:00", machine={}, settings={},
                                pairs=list(pairs))
        cases = [
            ("quiet", study(pair([2, 3, 4, 5])), (4, 3.5, 0.0)),
            # 6 is the first count above the quiet level; a warm-up's 99 is no
            # measured run.
            ("half over", study(pair([5, 6, 2, 40])), (4, 5.5, 0.5)),
            ("two pairs pooled", study(pair([1, 1]), pair([9, 9], role=design.Role.CALIBRATION)),
             (4, 5.0, 0.5)),
            ("identical code is not timed", study(pair([2, 2]), dataclasses.replace(
                pair([50, 50], identical="same"), document=None)), (2, 2.0, 0.0)),
            ("nothing recorded", study(pair([None, None])), (0, None, None)),
        ]
        for why, made, (runs, median, over) in cases:
            with self.subTest(why):
                found = noise.preemption(made)
                self.assertEqual((found["runs"], found["median"], found["over quiet"]),
                                 (runs, median, over))

    def test_the_free_cpus_effect_sets_busy_blocks_against_idle_ones(self):
        def pair(step, ratio, role=design.Role.LADDER, timed=True):
            found = stats.Ratio(n=32, zero_times_excluded=0, median=ratio, low=ratio * 0.99,
                                high=ratio * 1.01, coverage=0.95, verdict="inconclusive",
                                more_rounds=None)
            return design.PairResult(setting="s", step=step, a="a", b="b",
                                     ratios={"DeleteMax": found} if timed else {},
                                     counts=None, document={} if timed else None, role=role,
                                     identical="same" if role is design.Role.CALIBRATION
                                     else None)

        def block(side, jitter, moved):
            return (side, design.Study(
                created="2027-01-03T00:00:00+00:00", machine={}, settings={},
                pairs=[pair("calibration", 1.0 + jitter, design.Role.CALIBRATION),
                       pair("moved", (1.5 + jitter) * (moved if side is BUSY else 1.0)),
                       pair("still", 0.94 * (1 + jitter / 10)),
                       pair("untimed", 1.0, timed=False)]))
        IDLE, BUSY = noise.FreeCpu.IDLE, noise.FreeCpu.BUSY
        jitters = (-0.001, 0.0005, 0.0015, -0.0012, 0.0003, -0.0004)
        sides = (IDLE, BUSY, BUSY, IDLE, IDLE, BUSY)
        found = {effect.step: effect for effect in noise.free_cpu_effects(
            [block(side, jitter, 1.02) for side, jitter in zip(sides, jitters)])}
        self.assertEqual(list(found), ["calibration", "moved", "still"])
        # Three pairs hold together at 95%: each at 1 - 0.05 / 3.
        self.assertAlmostEqual(found["still"].confidence, 1 - 0.05 / 3)
        self.assertTrue(found["calibration"].calibration)
        self.assertFalse(found["moved"].calibration)
        cases = [
            # (step, blocks a side, busy / idle, verdict)
            ("calibration", 3, 1.0, Verdict.EQUIVALENT),
            ("moved", 3, 1.02, Verdict.SLOWER),
            ("still", 3, 1.0, Verdict.EQUIVALENT),
        ]
        for step, count, ratio, verdict in cases:
            with self.subTest(step):
                effect = found[step]
                self.assertEqual((len(effect.idle), len(effect.busy)), (count, count))
                self.assertAlmostEqual(math.exp(effect.moved.estimate), ratio, delta=0.002)
                self.assertIs(effect.verdict, verdict)
        # One block a side cannot show how far blocks move apart: no interval.
        alone = noise.free_cpu_effects([block(IDLE, 0.0, 1.02), block(BUSY, 0.0, 1.02)])
        self.assertTrue(all(effect.moved is None and effect.verdict is None
                            for effect in alone))

    def test_the_page_follows_its_results_file(self):
        source = results_page.newest(build.ROOT, "study")
        with tempfile.TemporaryDirectory() as root:
            folder = os.path.join(root, results_page.RESULTS)
            os.makedirs(folder)
            copy = os.path.join(folder, os.path.basename(source))
            shutil.copy(source, copy)
            before = results_page.page(root)
            self.assertIn("Which style is faster", before)
            data = read_data(copy)
            data["created"] = "2030-01-01T00:00:00+00:00"
            write_data(copy, data)
            after = results_page.page(root)
        self.assertNotEqual(before, after)
        self.assertIn("Study of 2030-01-01", after)


    def test_the_answer_is_the_newest_whole_study(self):
        whole = read_data(results_page.newest(build.ROOT, "study"))

        def variant(**changes):
            data = json.loads(json.dumps(whole))
            for key, value in changes.items():
                if key in ("shard", "inputs"):
                    data["settings"][key] = value
                else:
                    data[key] = value
            return data

        old = "study-2030-01-01-example-4-cores"
        new = "study-2030-01-02-example-4-cores"
        cases = [
            ("shards and their merge", {old: variant(),
                                        new + "-merged": variant(),
                                        new + "-shard-1-of-2": variant(shard="1/2"),
                                        new + "-shard-2-of-2": variant(shard="2/2")},
             new + "-merged"),
            ("a newer study still in progress",
             {old: variant(), new: variant(incomplete="in progress: 3 of 40 timed pairs done")},
             old),
            ("a newer study that was stopped",
             {old: variant(), new: variant(incomplete="interrupted by SIGINT after 9 pairs")},
             old),
            ("a day's two runs and their merge",
             {old: variant(), new: variant(created="2030-01-02T01:00:00+00:00"),
              new + "-run2": variant(created="2030-01-02T02:00:00+00:00"),
              new + "-merged": variant(created="2030-01-02T03:00:00+00:00", inputs=[
                  {"name": name + ".json", "shard": None, "incomplete": None}
                  for name in (new, new + "-run2")])},
             new + "-merged"),
            ("a day's third run after its two runs' merge",
             {old: variant(), new: variant(created="2030-01-02T01:00:00+00:00"),
              new + "-run2": variant(created="2030-01-02T02:00:00+00:00"),
              new + "-merged": variant(created="2030-01-02T03:00:00+00:00", inputs=[
                  {"name": name + ".json", "shard": None, "incomplete": None}
                  for name in (new, new + "-run2")]),
              new + "-run3": variant(created="2030-01-02T04:00:00+00:00")},
             (new + "-merged", new + "-run3")),
        ]
        for name, written, expected in cases:
            expected, left_out = expected if isinstance(expected, tuple) else (expected, None)
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                folder = os.path.join(root, results_page.RESULTS)
                os.makedirs(folder)
                for stem, data in written.items():
                    with open(os.path.join(folder, stem + ".json"), "w") as f:
                        json.dump(data, f)
                page, noise_page = results_page.page(root), results_page.noise_page(root)
                self.assertIn("`%s/%s.json`" % (results_page.RESULTS, expected), page)
                self.assertNotIn("incomplete", page)
                self.assertIn("`%s.json`" % expected, noise_page)
                if new + "-run2" in written and not left_out:
                    # One run's rounds are read from the newest run, not the merge.
                    self.assertIn("The calibration rounds of `%s-run2.json`" % new, noise_page)
                    # The causes pool the stages of every run the merge was made of.
                    self.assertIn("grouped by their CPU (`%s-run2.json`, `%s.json`)" % (new, new),
                                  noise_page)
                if left_out:
                    # The answer says which whole run of its day it leaves out, and why.
                    self.assertIn("**Not in this answer**: `%s.json` (ran at "
                                  "2030-01-02T04:00:00+00:00, after the merge)" % left_out, page)
                for stem, data in written.items():
                    if stem not in (expected, left_out):
                        self.assertNotIn(stem + ".json", page)
                    if data.get("incomplete") or data["settings"].get("shard"):
                        # not even as an earlier run beside the answer
                        self.assertNotIn(stem + ".json", noise_page)

    def test_check_on_a_stale_page_says_so_and_writes_nothing(self):
        with tempfile.TemporaryDirectory() as root:
            page = checkout(root)
            with open(page, "w") as f:
                f.write("stale\n")
            result = results_page_command(root, "--check")
            with open(page) as f:
                self.assertEqual(f.read(), "stale\n")
            self.assertEqual(os.listdir(os.path.dirname(page)), ["results.md"])
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("is not current", result.stderr)

    def test_a_newest_file_that_is_no_study_is_named_in_one_line(self):
        with open(os.path.join(DATA, "golden.json")) as f:
            runners_file = f.read()
        with open(results_page.newest(build.ROOT, "study"), "rb") as f:
            packed = f.read()
        whole = gzip.decompress(packed).decode()
        cases = [("a runner's file", runners_file, False, "schema"),
                 ("a study cut short", whole[:len(whole) // 2], False, "study-2030-01-01"),
                 ("a compressed study cut short", packed[:len(packed) // 2], True,
                  "gzip stream is cut short"),
                 ("gzip's first two bytes and no gzip", b"\x1f\x8bnot gzip", True,
                  "not gzip-compressed"),
                 ("a compressed study with bytes after it", packed + b"\0", True,
                  "1 bytes after its gzip stream")]
        for name, text, compressed, words in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                page = checkout(root, text, compressed)
                result = results_page_command(root)
                self.assertFalse(os.path.exists(page))
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
            self.assertIn("study-2030-01-01-example-4-cores.json", result.stderr)
            self.assertIn(words, result.stderr)
            self.assertNotIn("Traceback", result.stderr)


class SizeTest(unittest.TestCase):
    # What git keeps of every result: small enough to clone in seconds.
    MOST_BYTES = 30 * 1000 * 1000
    # A plain results file larger than this is kept compressed.
    MOST_PLAIN_BYTES = 1000 * 1000

    def test_the_committed_results_stay_small(self):
        total, plain = 0, []
        for folder, _, names in os.walk(os.path.join(build.ROOT, results_page.RESULTS)):
            for name in names:
                path = os.path.join(folder, name)
                total += os.path.getsize(path)
                with open(path, "rb") as f:
                    packed = f.read(2) == b"\x1f\x8b"
                if name.endswith((".json", ".json.gz")) and not packed and \
                        os.path.getsize(path) > self.MOST_PLAIN_BYTES:
                    plain.append(name)
        self.assertLessEqual(total, self.MOST_BYTES)
        self.assertEqual(plain, [], "kept plain: write them as .json.gz")


class MadeAgain(Exception):
    """The pages were made again: the check did not take them from the stamp."""


class StampTest(unittest.TestCase):
    def test_the_stamp_stands_for_the_pages_only_while_code_results_and_pages_hold(self):
        from heapbench.cli import results_page as command
        from heapbench.pages import stamp

        def append(name, text):
            def change(root):
                with open(os.path.join(root, name), "a") as f:
                    f.write(text)
            return change

        def replace(name, text):
            def change(root):
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            return change

        cases = [
            ("as written", None, False),
            ("a result more", replace(os.path.join(results_page.RESULTS, "notes.txt"), "x"), True),
            ("a preset changed", append("CMakePresets.json", "\n"), True),
            ("the code changed", append(os.path.join("tools", "heapbench", "pages",
                                                     "results_page.py"), "# more\n"), True),
            ("a page edited by hand", append(results_page.PAGE, "more\n"), True),
            ("the stamp not JSON", replace(stamp.STAMP, "{"), True),
            ("the stamp of another schema", lambda root: _restamp(root, schema="heap-x/9"), True),
            ("the stamp's digest not hex", lambda root: _restamp(root, inputs="z" * 64), True),
            ("the stamp missing", lambda root: os.unlink(os.path.join(root, stamp.STAMP)), True),
        ]
        with tempfile.TemporaryDirectory() as root:
            checkout(root)
            self.assertEqual(command.main(["--root", root]), 0)
            self.assertEqual(command.main(["--check", "--root", root]), 0)
            written = {}
            for folder, _, names in os.walk(root):
                for name in names:
                    with open(os.path.join(folder, name), "rb") as f:
                        written[os.path.join(folder, name)] = f.read()
            for name, change, made in cases:
                with self.subTest(name):
                    if change:
                        change(root)
                    with unittest.mock.patch.object(command, "page",
                                                    side_effect=MadeAgain(name)):
                        if made:
                            with self.assertRaises(MadeAgain):
                                command.main(["--check", "--root", root])
                        else:
                            self.assertEqual(command.main(["--check", "--root", root]), 0)
                    # Back as written, for the next case.
                    for path, content in written.items():
                        with open(path, "wb") as f:
                            f.write(content)
                    for folder, _, names in os.walk(root):
                        for extra in names:
                            if os.path.join(folder, extra) not in written:
                                os.unlink(os.path.join(folder, extra))
            # A page edited by hand is found out by the pages made again.
            append(results_page.PAGE, "more\n")(root)
            self.assertEqual(command.main(["--check", "--root", root]), 1)


def _restamp(root, **changes):
    from heapbench.pages import stamp
    path = os.path.join(root, stamp.STAMP)
    data = dict(stamp.read(path), **changes)
    with open(path, "w") as f:
        f.write(json.dumps(data))


if __name__ == "__main__":
    unittest.main()
