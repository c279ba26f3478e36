"""The study's plan, error control and report, on made-up results: which
pairs it times, how its verdicts are corrected together, and how the
ladder's steps add up to the whole difference."""

import copy
import dataclasses
import hashlib
import json
import math
import os
import random
import shutil
import tempfile
import unittest
from unittest import mock

from heapbench.measure import environment, runner, schedule, workers
from heapbench.output import export, render
from heapbench.programs import presets, provenance
from heapbench.records.model import Run
from heapbench.statistics import allocation, blocks, stats
from heapbench.records import journal, run_columns
from heapbench.study import (correction, design, report as study_report, results_file, saving,
                             setups, timing)
from support import delete, set_in, write_data


def ratio(median):
    return stats.Ratio(n=16, zero_times_excluded=0, median=median, low=median * 0.98,
                       high=median * 1.02, coverage=0.95,
                       verdict=stats.verdict(median * 0.98, median * 1.02, 0.02),
                       more_rounds=None)


def made_up(setting, ladder):
    """A study of one setting whose DeleteMax ratios are `ladder` (step -> ratio)."""
    pairs = [design.PairResult(setting=setting, step=step, a=a, b=b,
                              ratios={phase: ratio(ladder.get(step, 1.0))
                                      for phase in design.PHASES},
                              counts=None, document={})
             for step, a, b in design.LADDER]
    return design.Study(created="2026-12-22T12:00:00+00:00",
                       machine={"cpu_model": "Example CPU", "cores": 4},
                       settings={"settings": [setting], "rounds": 16, "cpu": 3,
                                 "margin_percent": 2.0, "counts": False},
                       pairs=pairs, seconds=600)


def recorded(log_ratios, sequential_design=True, seed=1):
    """A runner's document, as the study keeps it, whose rounds have these
    DeleteMax and Insert log ratios B/A."""
    rng = random.Random(seed)
    document = runner.new_document(["/a", "/b"], None if sequential_design else len(log_ratios),
                                   2.0, 3, 120.0, 60.0)

    def run(number, label, seconds):
        return Run(round=number, warmup=number == 0, label=label, program="/" + label.lower(),
                   ok=True, insert=seconds / 8, deletemax=seconds, wall_seconds=seconds * 1.2,
                   max_rss_kib=1000, exit_status=0, signal=None, stdout="", stderr="",
                   stdout_bytes=40, stderr_bytes=0, error=None, involuntary_switches=3,
                   major_faults=0)
    for number, log in enumerate([0.0] + list(log_ratios)):
        base = 0.9 * math.exp(rng.gauss(0, 0.05))
        document.runs += [run(number, "A", base), run(number, "B", base * math.exp(log))]
    return json.loads(export.to_json(document))


def timed(setting, step, logs, role=design.Role.LADDER, identical=None):
    return design.PairResult(setting=setting, step=step, a="a", b="b", ratios={}, counts=None,
                            document=recorded(logs, seed=len(step)), role=role,
                            identical=identical)


def noise(shift, rounds=32, seed=0):
    rng = random.Random(seed)
    return [shift + rng.gauss(0, 0.03) for _ in range(rounds)]


class PlanTest(unittest.TestCase):
    def test_the_settings_are_the_presets_of_the_study_fragment(self):
        self.assertEqual(design.DEFAULT_SETTINGS, ("gcc-o2", "gcc-o3", "clang-o2", "clang-o3"))
        # A setting for each compiler and level, each from one compiler's and one
        # level's preset.
        self.assertEqual(len(design.SETTINGS), 14)
        self.assertEqual(len({(presets.variables(s)["CMAKE_CXX_COMPILER"],
                               presets.variables(s)["CMAKE_CXX_FLAGS_RELEASE"])
                              for s in design.SETTINGS}), 14)
        self.assertEqual(presets.variables("clang-o3")["CMAKE_CXX_COMPILER"], "clang++")
        self.assertEqual(presets.variables("clang-19-o2")["CMAKE_CXX_FLAGS_RELEASE"],
                         "-O2 -DNDEBUG")
        # A preset's own value wins over the one it inherits.
        self.assertEqual(presets.variables("gcc-o3-lto")["HEAP_BUILD_VARIANTS"], "OFF")
        self.assertEqual(presets.variables("gcc-o3")["HEAP_BUILD_VARIANTS"], "ON")

    def test_a_setting_or_setup_named_twice_is_planned_once(self):
        self.assertEqual(design.plan(["gcc-o3", "gcc-o3"]), design.plan(["gcc-o3"]))
        self.assertEqual(design.plan(["gcc-o2", "gcc-o3", "gcc-o2"]),
                         design.plan(["gcc-o2", "gcc-o3"]))
        self.assertEqual(setups.plan(["default", "mimalloc", "mimalloc"]),
                         setups.plan(["default", "mimalloc"]))

    def test_the_answer_s_pairs_are_the_first_tier(self):
        tiers = {(pair.setting, pair.step): design.tier(pair)
                 for pair in design.plan(("gcc-o3", "clang-o3"))}
        cases = [
            (("gcc-o3", design.CALIBRATION[0]), 1),
            (("gcc-o3", "node -> class"), 1),
            (("clang-o3", "3. Merge levels into the loops"), 1),
            (("clang-o3", "unpin exchange (node)"), 2),
            (("gcc-o3", "node -> class, exchange unpinned"), 2),
            (("gcc-o3 -> clang-o3", "GCC -> Clang at -O3: class"), 3),
        ]
        for key, tier in cases:
            with self.subTest(key):
                self.assertEqual(tiers[key], tier)

    def test_a_study_s_file_is_named_by_what_it_times(self):
        cases = [(("style", design.DEFAULT_SETTINGS), "study"),
                 (("style", ("gcc-o3",)), "study"),
                 (("style", ("gcc-o3", "clang-16-o3")), "compilers"),
                 (("style", design.SETTINGS), "compilers"),
                 (("setup", ("default", "PGO")), "setups")]
        for (axis, settings), kind in cases:
            with self.subTest(settings=settings):
                self.assertEqual(design.file_kind(axis, settings), kind)

    def test_every_setting_gets_its_calibration_the_ladder_and_pairs_of_settings(self):
        per_setting = len(design.LADDER) + 1
        cases = [
            (design.DEFAULT_SETTINGS, 4 * per_setting + 4 * len(design.ACROSS_PROGRAMS)),
            (design.SETTINGS, 14 * per_setting + 4 * len(design.ACROSS_PROGRAMS)),
            # The answer's pairs only: each setting's calibration pair and four steps.
            ((design.SETTINGS, design.ANSWER_STEPS), 14 * 5),
            (("gcc-o3",), per_setting),
            (("gcc-o3", "clang-o3"), 2 * per_setting + len(design.ACROSS_PROGRAMS)),
        ]
        for settings, pairs in cases:
            settings, steps = settings if isinstance(settings[0], tuple) else (settings, None)
            with self.subTest(settings, steps=steps):
                plan = design.plan(settings, steps)
                self.assertEqual(len(plan), pairs)
                if steps is not None:
                    self.assertEqual({p.step for p in plan if p.role is design.Role.LADDER},
                                     set(steps))
                for pair in plan:
                    self.assertIn(pair.a[1], design.PROGRAMS)
                    self.assertIn(pair.b[1], design.PROGRAMS)
                    self.assertNotEqual(pair.a, pair.b)
                calibrations = [p for p in plan if p.role is design.Role.CALIBRATION]
                self.assertEqual(sorted(p.setting for p in calibrations), sorted(settings))

    def test_the_default_workers_leave_cpus_0_and_1_to_the_system(self):
        for available, count in (({0}, 1), ({0, 1}, 1), ({0, 1, 2}, 1), (set(range(15)), 13),
                                 ({3, 5}, 2), ({1, 3, 5}, 2)):
            with self.subTest(available=available):
                self.assertEqual(timing.default_workers(available), count)

    def test_a_shard_times_every_nth_pair_and_the_shards_all_of_them(self):
        pairs = list(range(11))
        for n in (1, 2, 3, 11):
            shards = [timing.in_shard(pairs, (k, n)) for k in range(1, n + 1)]
            with self.subTest(n=n):
                self.assertEqual(sorted(p for shard in shards for p in shard), pairs)
                self.assertEqual(shards[0][:2], [0, n] if n < 11 else [0])

    def test_the_same_binary_in_another_environment_is_timed(self):
        # The setup axis as prepare() lays it out: the run-time setups run
        # the default build's own binaries, only their environments differ,
        # or (no-ASLR) only the way they are started.
        names = ["default", "mimalloc", "huge-pages", "no-ASLR", "env1040"]
        with tempfile.TemporaryDirectory() as folder:
            binaries = {}
            for style in ("node", "class", "copy"):
                binaries[style] = os.path.join(folder, style)
                with open(binaries[style], "w") as f:
                    f.write("the node program" if style == "node" else "the class program")
            programs = {}
            for name in names:
                setup = setups.BY_NAME[name]
                environment = setups.padded(setup.environment, setup.environment_bytes())
                for style in ("node", "class"):
                    programs[name, style] = setups.Program("w", binaries[style], environment,
                                                           launcher=setup.launcher)
            programs["calibration", "class"] = setups.Program(
                "w", binaries["copy"], programs["default", "class"].environment)
            planned = [design.Planned(setups.BASE_PRESET, step, a, b,
                                     design.Role.CALIBRATION if calibration else design.Role.LADDER)
                       for step, a, b, calibration in setups.plan(names)]
            same = timing.identical_pairs(planned, programs)
        for pair in planned:
            with self.subTest(pair.step):
                if pair.role is design.Role.CALIBRATION:
                    self.assertEqual(same[pair], "the same file content")
                else:
                    self.assertIsNone(same[pair])

    def test_the_ladder_goes_from_node_to_class_one_step_at_a_time(self):
        steps = [(a, b) for step, a, b in design.LADDER[1:4]]
        self.assertEqual(steps[0][0], "node")
        self.assertEqual(steps[-1][1], "class")
        for (_, b), (a, _) in zip(steps, steps[1:]):
            self.assertEqual(b, a)  # each step starts where the last one ended


STEADY = "#!/bin/sh\necho 'Insert: 0.1'\necho 'DeleteMax: 0.5'\n"
# DeleteMax uniform in 0.3-0.7 s, of fresh randomness every run.
NOISY = ("#!/bin/sh\nn=$(od -An -N2 -tu2 /dev/urandom)\necho 'Insert: 0.1'\n"
         "awk -v \"n=$n\" 'BEGIN { print \"DeleteMax: \" 0.3 + n % 40000 / 100000 }'\n")


def time_three_pairs(folder, on_pair, cpus=2, study=None):
    """timing.time_pairs on a steady pair of shell scripts and two noisy
    ones, in `folder`, each stage handed to `on_pair`: the results, the
    study and the CPUs the pairs were timed on."""
    # The study's clock is the runs made so far, 10 ms each: its 3 s
    # hold 300 runs however busy the machine is, enough for the noisy
    # pairs' first three stages (2 * 34 + 2 * 2 * 16 + 2 * 2 * 32
    # runs after the steady pair's 34) and not for the last planned look.
    ran = os.path.join(folder, "ran")
    open(ran, "w").close()
    programs = {}
    for name, text in (("steady", STEADY), ("steady too", STEADY), ("noisy", NOISY),
                       ("noisy too", NOISY)):
        path = os.path.join(folder, name.replace(" ", "-"))
        with open(path, "w") as f:
            f.write(text + "echo >> '%s'\n" % ran)
        os.chmod(path, 0o755)
        programs["s", name] = setups.Program(path, path, {})
    planned = [
        design.Planned("s", "steady", ("s", "steady"), ("s", "steady too"), design.Role.LADDER),
        design.Planned("s", "noisy", ("s", "noisy"), ("s", "noisy too"),
                       design.Role.CALIBRATION),
        design.Planned("s", "noisy across", ("s", "noisy too"), ("s", "noisy"),
                       design.Role.ACROSS),
    ]
    results = [design.PairResult(setting="s", step=p.step, a="a", b="b", ratios={},
                                 counts=None, document=None, role=p.role)
               for p in planned]
    made = study or design.Study(created="2027-01-03T04:00:00+00:00", machine={}, settings={},
                                 pairs=[])
    chosen = workers.last_cpus(cpus, os.sched_getaffinity(0))
    timing.time_pairs(made, results, list(enumerate(planned)), programs, {},
                      {p: None for p in planned}, chosen, 2.0, None, 0.05, on_pair, 0.0,
                      clock=lambda: os.path.getsize(ran) * 0.01)
    return results, made, chosen


class StagedTimingTest(unittest.TestCase):
    """timing.time_pairs on programs that run in milliseconds: each pair in
    stages from look to look, taken up again where it stopped."""

    def test_pairs_go_from_look_to_look_until_resolved_or_out_of_time(self):
        with tempfile.TemporaryDirectory() as folder:
            snapshots = []
            results, _, cpus = time_three_pairs(
                folder, lambda so_far, _results, _index: snapshots.append(
                    (so_far.incomplete, [r.document and r.document["ended"]
                                         for r in so_far.pairs])))
            documents = [export.from_data(r.document) for r in results]
        steady, noisy, across = documents
        self.assertEqual(steady.ended, "DeleteMax resolved to ±1% at the look after 16 rounds")
        for document in (noisy, across):
            self.assertRegex(document.ended, "the study's time ran out after|the last planned")
        for document in documents:
            with self.subTest(document.ended):
                self.assertEqual(document.settings.spending, list(allocation.STUDY_SPENDING))
                measured = [run for run in document.runs if not run.warmup]
                self.assertEqual(len(document.runs) - len(measured), 2)  # one warm-up round
                rounds = sorted({run.round for run in measured})
                self.assertEqual(rounds, list(range(1, len(rounds) + 1)))
                self.assertGreaterEqual(len(rounds), 16)
                for number in rounds:  # the order goes on across stages
                    labels = [run.label for run in measured if run.round == number]
                    self.assertEqual(tuple(labels), schedule.round_order(number - 1))
                self.assertTrue({run.cpu for run in document.runs} <= set(cpus))
        # Three stages or more each for the noisy pairs, every stage saved.
        for document in (noisy, across):
            self.assertGreaterEqual(len({run.stage for run in document.runs if not run.warmup}),
                                    3)
        paused = [ended for _, endeds in snapshots for ended in endeds
                  if ended and ended.startswith("paused at the look after")]
        self.assertTrue(paused, snapshots)
        self.assertIn("in progress", snapshots[0][0])
        self.assertIsNone(snapshots[-1][0])


class RunningFileTest(unittest.TestCase):
    """A running study's file: whole at its first stage, then a journal line
    a stage, read back whole however the study ended."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.path = os.path.join(cls.folder, "study.json")
        running = saving.RunningFile(cls.path)
        cls.seen = []  # per stage: the file's identity, the journal's size, this thread's CPUs
        cls.on_disk = []  # per stage: the journal as a reader finds it when the save returns

        def on_pair(study, results, index):
            running.stage(study, results, index)
            status = os.stat(cls.path)
            cls.seen.append(((status.st_ino, status.st_mtime_ns),
                             os.path.getsize(journal.journal_path(cls.path)),
                             os.sched_getaffinity(0)))
            # What another process reads now: all that a kill at this
            # moment would leave.
            with open(journal.journal_path(cls.path), "rb") as f:
                cls.on_disk.append(f.read())

        cls.available = os.sched_getaffinity(0)
        cls.study = made_up("s", {})
        cls.study.pairs, cls.study.settings["rounds"] = [], None
        cls.results, _, cls.cpus = time_three_pairs(
            cls.folder, on_pair, cpus=max(1, min(2, len(cls.available) - 1)), study=cls.study)
        running.close()  # as a study killed before its last save leaves it
        with open(cls.path, "rb") as f:
            cls.text = f.read()
        with open(journal.journal_path(cls.path), "rb") as f:
            cls.journal = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def runs_of(self, study):
        return {pair.step: run_columns.records(pair.document["runs"]) for pair in study.pairs}

    def measured(self):
        return {result.step: run_columns.records(result.document["runs"])
                for result in self.results}

    def saved(self, journal_text, folder):
        """The study read from its first save and `journal_text` beside it."""
        path = os.path.join(folder, "study.json")
        with open(path, "wb") as f:
            f.write(self.text)
        with open(journal.journal_path(path), "wb") as f:
            f.write(journal_text)
        return results_file.read(path)

    def test_each_stage_is_a_line_and_the_file_is_written_once(self):
        self.assertGreater(len(self.seen), 5)
        self.assertEqual({identity for identity, _, _ in self.seen}, {self.seen[0][0]})
        sizes = [size for _, size, _ in self.seen]
        self.assertEqual(sizes, sorted(set(sizes)))  # every stage appended
        lines = self.journal.decode().splitlines()
        self.assertEqual(len(lines), 1 + len(self.seen))
        # A line holds its stage's runs only, so a save takes no longer for
        # the stages before it.
        added = {}
        for line in map(json.loads, lines[1:]):
            pair = self.results[line["pair"]].step
            self.assertEqual(line["runs_from"], added.get(pair, 0))
            added[pair] = line["runs_from"] + len(line["document"]["runs"])
        self.assertEqual(added, {step: len(runs) for step, runs in self.measured().items()})

    def test_a_stage_is_on_disk_once_its_save_returns(self):
        # Every line whole, the stage just saved the last: a study killed
        # outright right after a save loses nothing it saved.
        for stage, text in enumerate(self.on_disk, 1):
            with self.subTest(stage=stage):
                self.assertTrue(text.endswith(b"\n"), text[-80:])
                self.assertEqual(len(text.splitlines()), 1 + stage)

    def test_a_kill_while_the_whole_file_is_written_loses_no_stage(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "study.json")
            running = saving.RunningFile(path)
            staged = copy.deepcopy(self.study)
            staged.incomplete = "%s: 0 of %d timed pairs done" % (design.IN_PROGRESS,
                                                                  len(self.results))
            # As a study's first save holds the pairs kept so far: the first.
            staged.pairs = self.results[:1]
            for index in range(len(self.results)):
                running.stage(staged, self.results, index)
            whole = copy.deepcopy(staged)
            whole.pairs, whole.incomplete = list(self.results), None
            # The whole file's write is where the kill comes: the journal
            # must still stand, for the reader to replay.
            with mock.patch.object(saving.files, "write", side_effect=KeyboardInterrupt):
                with self.assertRaises(KeyboardInterrupt):
                    running.whole(whole)
            running.close()
            self.assertEqual(self.runs_of(results_file.read(path)), self.measured())

    def test_a_study_stopped_before_its_last_save_reads_back_every_stage(self):
        with tempfile.TemporaryDirectory() as folder:
            study = self.saved(self.journal, folder)
        self.assertEqual(self.runs_of(study), self.measured())
        self.assertEqual([pair.document["ended"] for pair in study.pairs],
                         [result.document["ended"] for result in self.results])
        self.assertIn("read from its journal", study.incomplete)

    def test_the_whole_save_lets_the_journal_go(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "study.json")
            running = saving.RunningFile(path)
            for index in range(len(self.results)):
                running.stage(self.study, self.results, index)
            self.study.pairs, self.study.incomplete = list(self.results), None
            running.whole(self.study)
            self.assertFalse(os.path.exists(journal.journal_path(path)))
            self.assertEqual(self.runs_of(results_file.read(path)), self.measured())

    def test_a_damaged_journal_gives_the_stages_before_the_damage_or_is_refused(self):
        lines = self.journal.split(b"\n")[:-1]
        header, first, last = lines[0], lines[1], lines[-1]
        other = json.dumps({"journal_of": "another study", "plan": []}).encode()
        moved = json.loads(last)
        moved["runs_from"] += 1
        cases = [
            ("the last line cut short", b"\n".join(lines)[:-5], len(lines) - 2),
            ("not JSON after the first stage", b"\n".join([header, first, b"{oops"] + lines[2:])
             + b"\n", 1),
            ("another study's journal", b"\n".join([other] + lines[1:]) + b"\n", None),
            ("a stage that does not follow the one before",
             b"\n".join(lines[:-1] + [json.dumps(moved).encode()]) + b"\n",
             "the journal's line %d: runs_from" % len(lines)),
        ]
        for why, text, expected in cases:
            with self.subTest(why), tempfile.TemporaryDirectory() as folder:
                if isinstance(expected, str):
                    with self.assertRaisesRegex(ValueError, expected):
                        self.saved(text, folder)
                    continue
                study = self.saved(text, folder)
                if expected is None:  # the first save alone
                    self.assertEqual(len(study.pairs), 1)
                    self.assertNotIn("journal", study.incomplete)
                    continue
                runs = sum(len(runs) for runs in self.runs_of(study).values())
                kept = [json.loads(line) for line in lines[1:1 + expected]]
                self.assertEqual(runs, sum(len(line["document"]["runs"]) for line in kept))

    def test_a_link_where_the_journal_goes_is_replaced_not_written_through(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "study.json")
            victim = os.path.join(folder, "victim")
            with open(victim, "w") as f:
                f.write("keep me")
            os.symlink(victim, journal.journal_path(path))
            running = saving.RunningFile(path)
            running.stage(self.study, self.results, 0)
            running.close()
            with open(victim) as f:
                self.assertEqual(f.read(), "keep me")
            self.assertFalse(os.path.islink(journal.journal_path(path)))

    def test_the_study_runs_off_the_timed_cpus_and_says_where(self):
        if len(self.available) < 2:
            self.skipTest("one CPU: nowhere else for the study to run")
        free = sorted(self.available - set(self.cpus))
        self.assertEqual(self.study.settings["driver_cpus"], free)
        for _, _, cpus in self.seen:  # the worker thread that saved the stage
            self.assertEqual(sorted(cpus), free)
        self.assertEqual(os.sched_getaffinity(0), self.available)  # given back after


class ReportTest(unittest.TestCase):
    def test_the_steps_shares_add_up_to_the_whole(self):
        first, second = 0.95, 0.98
        third = 0.90 / (first * second)
        result = made_up("gcc-o3", {"node -> class": 0.90, "1. expand Insert/DeleteMax": first,
                                    "2. class style of Merge": second,
                                    "3. Merge levels into the loops": third})
        row = [line for line in study_report.shares(result) if line.startswith("| gcc-o3")][0]
        parts = [float(cell.split("(")[1].rstrip("%) ")) for cell in row.split("|")[3:6]]
        self.assertAlmostEqual(sum(parts), 100, delta=1.5)
        self.assertAlmostEqual(parts[0], 100 * math.log(first) / math.log(0.9), delta=0.6)

    def test_markdown_has_a_row_per_pair(self):
        result = made_up("clang-o2", {"node -> class": 1.05})
        text = study_report.markdown(result)
        rows = [line for line in text.splitlines() if line.startswith("| clang-o2 |")]
        self.assertEqual(len(rows), len(design.LADDER) + 1)  # and one in the shares
        self.assertIn("| clang-o2 | node -> class | 16 | 1.050 [1.029, 1.071]", text)
        self.assertIn("slower", text)


class ResolutionSummaryTest(unittest.TestCase):
    def test_the_pairs_not_resolved_are_listed_with_why_they_stopped(self):
        result = made_up("gcc-o3", {"node -> class": 0.93})
        narrow = stats.Ratio(n=512, zero_times_excluded=0, median=0.93, low=0.925, high=0.935,
                             coverage=0.97, verdict=stats.Verdict.FASTER, more_rounds=None)
        result.pairs[0].ratios["DeleteMax"] = narrow  # ±0.5%: resolved
        result.pairs[1].document = recorded(noise(0.0, rounds=20))
        result.pairs[1].document["ended"] = "the study's time ran out after 20 rounds"
        text = "\n".join(study_report.resolution_summary(result))
        self.assertIn("DeleteMax resolved to ±1%%: 1 of %d timed pairs." % len(design.LADDER),
                      text)
        self.assertNotIn("| gcc-o3: node -> class |", text)
        row = [line for line in text.splitlines()
               if line.startswith("| gcc-o3: %s |" % design.LADDER[1][0])][0]
        self.assertIn("| 16 | ±2.00% |", row)
        self.assertIn("the study's time ran out after 20 rounds", row)
        spread = float(row.split("|")[4])
        self.assertAlmostEqual(spread, 0.03 * 0.6745, delta=0.015)  # the MAD of 3% noise
        # A pair its run judged resolved, wider once read with the study's levels:
        # its reason is not left to say it is resolved.
        result.pairs[1].document["ended"] = "DeleteMax resolved to ±1% at the look after 16 rounds"
        text = "\n".join(study_report.resolution_summary(result))
        row = [line for line in text.splitlines()
               if line.startswith("| gcc-o3: %s |" % design.LADDER[1][0])][0]
        self.assertIn("| ±2.00% |", row)
        self.assertIn("in its own run, DeleteMax resolved to ±1%", row)


def corrected(pairs):
    """A study of gcc-o3 of these timed pairs, its error control computed."""
    result = design.Study(created="2026-12-23T12:00:00+00:00",
                         machine={"cpu_model": "Example CPU", "cores": 4},
                         settings={"settings": ["gcc-o3"], "rounds": None,
                                   "budget_seconds": 60.0, "resolution": 0.01, "cpu": 3,
                                   "margin_percent": 2.0, "counts": False},
                         pairs=pairs, seconds=600)
    return correction.correct(result)


class ErrorControlTest(unittest.TestCase):
    def study_of(self, pairs):
        return corrected(pairs)

    def test_verdicts_come_from_the_runs_corrected_over_the_whole_study(self):
        result = self.study_of([
            timed("gcc-o3", design.CALIBRATION[0], noise(0.0, seed=1), design.Role.CALIBRATION,
                  identical="the same file content"),
            timed("gcc-o3", "node -> class", noise(-0.10, seed=2)),
            timed("gcc-o3", "1. expand Insert/DeleteMax", noise(0.08, seed=3)),
            timed("gcc-o3", "unpin node Merge", noise(0.0, seed=4)),
        ])
        control = result.error_control
        self.assertEqual(control["hypotheses"], 4 * 3)
        calibration, faster, slower, none = result.pairs
        self.assertEqual(faster.ratios["DeleteMax"].verdict, "faster")
        self.assertEqual(slower.ratios["DeleteMax"].verdict, "slower")
        self.assertEqual(none.ratios["DeleteMax"].verdict, "inconclusive")
        self.assertEqual(calibration.ratios["DeleteMax"].verdict, "inconclusive")
        # Insert and Total move with DeleteMax here: 2 pairs x 3 phases called.
        self.assertEqual(control["called"], 6)
        self.assertAlmostEqual(control["interval_confidence"], 1 - 6 * 0.05 / 12)
        alpha = 1 - control["interval_confidence"]
        by_looks = bool(result.settings.get("allocation"))
        looks = {pair.step: correction.pair_looks(pair, by_looks) for pair in result.pairs}
        for pair in result.pairs:
            for phase, ratio in pair.ratios.items():
                with self.subTest(step=pair.step, phase=phase):
                    # Each interval records the level it is at: its last
                    # look's, 1 - alpha * that look's share; recomputed at
                    # that level it has its recorded ends, and at the
                    # study's level other ones.
                    share, logs = looks[pair.step][-1][0], looks[pair.step][-1][1][phase]
                    self.assertLess(share, 1)
                    self.assertAlmostEqual(ratio.confidence, 1 - alpha * share, places=12)
                    self.assertEqual(ratio.coverage, ratio.confidence)
                    levels = correction.pooled_levels(list(looks.values()), phase)
                    for level, same in ((ratio.confidence, True), (1 - alpha, False)):
                        _, low, high, _ = blocks.estimate_and_interval(logs, level, levels)
                        self.assertEqual((math.isclose(math.exp(low), ratio.low, rel_tol=1e-12)
                                          and math.isclose(math.exp(high), ratio.high,
                                                           rel_tol=1e-12)), same, level)
                    self.assertEqual(ratio.verdict != "inconclusive",
                                     pair.p_values[phase] <= alpha)
                    self.assertLess(ratio.low, ratio.median)
                    self.assertLess(ratio.median, ratio.high)
        self.assertAlmostEqual(faster.ratios["DeleteMax"].median, math.exp(-0.10), delta=0.02)
        text = study_report.markdown(result)
        self.assertIn("Benjamini-Hochberg procedure over all 12 hypotheses", text)
        self.assertIn("not called different", text)
        self.assertNotIn("CALLED DIFFERENT", text)

    def test_programs_that_tie_in_every_round_differ_in_nothing(self):
        ties = [0.0] * 16
        result = self.study_of([
            timed("gcc-o3", design.CALIBRATION[0], ties, design.Role.CALIBRATION),
            timed("gcc-o3", "node -> class", ties)] +
            [timed("gcc-o3", step, ties) for step, _, _ in design.LADDER[1:4]])
        self.assertEqual(result.error_control["called"], 0)
        for pair in result.pairs:
            for phase, ratio in pair.ratios.items():
                with self.subTest(step=pair.step, phase=phase):
                    self.assertEqual(ratio.verdict, "inconclusive")
                    self.assertEqual((ratio.low, ratio.median, ratio.high), (1.0, 1.0, 1.0))
                    self.assertEqual(pair.p_values[phase], 1.0)
        text = study_report.markdown(result)
        self.assertIn("not called different", text)
        self.assertIn("| gcc-o3 | 1.000 [1.000, 1.000] | 1.000 | 1.000 | 1.000 |", text)

    def test_a_calibration_pair_called_different_is_said_at_the_top(self):
        result = self.study_of([
            timed("gcc-o3", design.CALIBRATION[0], noise(0.06, seed=5), design.Role.CALIBRATION,
                  identical="the same file content"),
            timed("gcc-o3", "node -> class", noise(-0.10, seed=6))])
        text = study_report.markdown(result)
        self.assertTrue(text.startswith("**The calibration pair of gcc-o3 was called different"))
        self.assertIn("CALLED DIFFERENT (a false discovery)", text)

    def test_more_hypotheses_widen_every_interval(self):
        few = self.study_of([timed("gcc-o3", "node -> class", noise(-0.10, seed=2))])
        # The other pairs' rounds spread as the first's do, so that the level
        # of the stages pooled over them is the first's own, and only the
        # number of hypotheses differs.
        many = self.study_of([timed("gcc-o3", "node -> class", noise(-0.10, seed=2))] +
                             [timed("gcc-o3", "x%d" % i, noise(0.0, seed=2))
                              for i in range(8)])
        narrow, wide = (r.pairs[0].ratios["DeleteMax"] for r in (few, many))
        self.assertEqual(narrow.median, wide.median)
        self.assertLess(wide.low, narrow.low)
        self.assertGreater(wide.high, narrow.high)

    def test_a_saved_study_reads_back_and_corrects_to_the_same_verdicts(self):
        result = self.study_of([
            timed("gcc-o3", design.CALIBRATION[0], noise(0.0, seed=1), design.Role.CALIBRATION),
            timed("gcc-o3", "node -> class", noise(-0.10, seed=2))])
        again = correction.correct(results_file.from_json(results_file.to_json(result)))
        self.assertEqual(again.pairs[0].role, design.Role.CALIBRATION)
        self.assertEqual(study_report.markdown(again), study_report.markdown(result))


class ReaderTest(unittest.TestCase):
    """A study file is read field by field: a bad one is named, never
    accepted, and --report exits 2 with one line."""

    def saved(self):
        result = corrected([
            timed("gcc-o3", design.CALIBRATION[0], noise(0.0, rounds=8), design.Role.CALIBRATION),
            timed("gcc-o3", "node -> class", noise(-0.1, rounds=8))])
        return json.loads(results_file.to_json(result))

    def test_bad_fields_are_named(self):
        cases = [
            (set_in(["schema"], "heap-study/9"), "schema: 'heap-study/9'"),
            (set_in(["pairs", 1, "ratios", "DeleteMax", "verdict"], "fastre"),
             "pairs[1].ratios.DeleteMax.verdict: 'fastre'"),
            (delete(["pairs", 0, "step"]), "pairs[0].step: missing"),
            (set_in(["pairs", 0, "role"], "calibrate"), "pairs[0].role: 'calibrate'"),
            (set_in(["pairs", 1, "ratios", "Deletemax"], {}),
             "pairs[1].ratios: 'Deletemax' is not a phase"),
            (set_in(["pairs", 1, "p_values", "Insert"], 1.5), "pairs[1].p_values.Insert"),
            (set_in(["pairs", 1, "ratios", "Insert", "n"], "16"), "pairs[1].ratios.Insert.n"),
            (set_in(["pairs", 1, "document", "runs", "columns", "insert", 0], -1.0),
             "runs[0].insert"),
            # The runs' columns, as /3 keeps them.
            (set_in(["pairs", 1, "document", "runs", "columns", "insert"], [0.1]),
             "pairs[1].document.runs.columns.insert: expected a list of 18 values"),
            (set_in(["pairs", 1, "document", "runs", "count"], -1),
             "pairs[1].document.runs.count: expected a count of runs"),
            (set_in(["pairs", 1, "document", "runs", "count"], True),
             "pairs[1].document.runs.count: expected a count of runs"),
            (set_in(["pairs", 1, "document", "runs", "rows"], []),
             "pairs[1].document.runs: 'rows' is not a part"),
            (set_in(["pairs", 1, "document", "runs", "same", "insert"], 0.1),
             "pairs[1].document.runs.columns.insert: also in same"),
            (set_in(["pairs", 1, "document", "runs", "per_label", "program"], {"A": "a"}),
             "no value for runs[1]'s label 'B'"),
            (set_in(["pairs", 1, "document", "runs", "per_label", "program"],
                    {"A": "a", "B": "b", "C": "c"}), "'C' is neither A nor B"),
            (set_in(["pairs", 1, "document", "runs", "columns", "label", 3], "C"),
             "no value for runs[3]'s label 'C'"),
            (set_in(["pairs", 1, "document", "runs"], []), "pairs[1].document.runs: expected an "
             "object"),
            (set_in(["pairs", 1, "blocks"], [{"input": 0, "block": 0}]),
             "pairs[1]: both blocks and runs of its own"),
            (set_in(["settings", "sources"], [{"path": "a.json", "sha256": "0" * 64}]),
             "settings.sources[0]: a merged study that refers to the files it was merged from "
             "is read from its own file"),
            (set_in(["seconds"], None), "seconds"),
            (set_in(["settings", "settings"], []), "settings.settings"),
            (delete(["machine", "cpu_model"]), "machine.cpu_model: missing"),
            (set_in(["machine", "cores"], "4"), "machine.cores: expected an integer"),
            (set_in(["pairs", 1, "counts"], {"DeleteMax": 5}),
             "pairs[1].counts.DeleteMax: expected an object"),
            (set_in(["pairs", 1, "counts"], {"Deletemax": {}}),
             "pairs[1].counts: 'Deletemax' is not a phase"),
            (set_in(["pairs", 1, "counts"], {"DeleteMax": {"instructons": 0.9}}),
             "pairs[1].counts.DeleteMax: 'instructons' is not a count"),
            (set_in(["pairs", 1, "counts"], {"DeleteMax": {"instructions": "0.9"}}),
             "pairs[1].counts.DeleteMax.instructions: expected a number"),
            (set_in(["incomplete"], 3), "incomplete: expected a string"),
            (set_in(["machine", "boot_id"], 7), "machine.boot_id: expected a string"),
            (set_in(["machine", "caches"], [3]), "machine.caches: expected a list"),
            (set_in(["settings", "shard"], "3/2"), "settings.shard: '3/2' is not a shard"),
            (set_in(["settings", "stage_rounds"], 0), "settings.stage_rounds: 0"),
            (set_in(["settings", "stage_rounds"], "32"), "settings.stage_rounds: expected an"),
            (set_in(["settings", "inputs"], [{"name": "a.json", "shard": "x"}]),
             "settings.inputs[0].shard"),
            # A study of no file would drop out of every merge of it, marks and all.
            (set_in(["settings", "inputs"], []), "settings.inputs: empty"),
            (set_in(["pairs", 1, "document", "runs", "same", "probe_ns"], -1.0),
             "probe_ns"),
            (set_in(["pairs", 1, "document", "runs", "same", "probe_ns"], 2e6),
             "probe_ns"),
            (set_in(["machine", "damon"], 1), "machine.damon"),
        ]
        for change, words in cases:
            with self.subTest(words):
                data = self.saved()
                change(data)
                with self.assertRaises(ValueError) as raised:
                    results_file.from_json(json.dumps(data))
                self.assertIn(words, str(raised.exception))

    def test_a_report_writes_beside_the_study_only_when_asked(self):
        import subprocess
        import sys
        tool = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "tools", "study.py")
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "study.json.gz")
            write_data(path, self.saved())

            def report(*extra):
                return subprocess.run([sys.executable, tool, "--report", path, *extra],
                                      capture_output=True, text=True, timeout=120)
            printed = report()
            self.assertEqual(printed.returncode, 0, printed.stderr)
            self.assertIn("| setting | step |", printed.stdout)
            self.assertEqual(os.listdir(folder), ["study.json.gz"])
            written = report("--write")
            self.assertIn(written.returncode, (0, 1), written.stderr)  # 1: no matplotlib
            self.assertIn("study.md", os.listdir(folder))
            with open(os.path.join(folder, "study.md")) as f:
                self.assertEqual(f.read(), printed.stdout)
        for wrong in (["--write"], ["--report", "x.json.gz", "--write", "--carry-from",
                                    "m.json.gz"]):
            with self.subTest(wrong):
                refused = subprocess.run([sys.executable, tool, *wrong], capture_output=True,
                                         text=True, timeout=60)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertIn("--write", refused.stderr.strip().splitlines()[-1])

    def test_a_bad_file_is_refused_in_one_line_with_status_2(self):
        import subprocess
        import sys
        data = self.saved()
        data["pairs"][0]["ratios"]["Total"]["verdict"] = "fastre"
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "study.json")
            with open(path, "w") as f:
                json.dump(data, f)
            tool = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
                os.path.abspath(__file__)))), "tools", "study.py")
            result = subprocess.run([sys.executable, tool, "--report", path],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            self.assertEqual(sorted(os.listdir(folder)), ["study.json"])  # nothing written
        self.assertEqual(result.returncode, 2, result.stderr)
        last = result.stderr.strip().splitlines()[-1]
        self.assertIn("pairs[0].ratios.Total.verdict: 'fastre'", last)
        self.assertEqual(result.stdout, "")


class IdenticalAndRecordsTest(unittest.TestCase):
    def test_an_identical_pair_is_named_not_read_as_an_effect(self):
        result = made_up("clang-o3", {"3. Merge levels into the loops": 1.038})
        result.pairs[3].identical = "the same file content"
        text = study_report.markdown(result)
        row = [line for line in text.splitlines()
               if line.startswith("| clang-o3 | 3. Merge levels into the loops |")][0]
        self.assertIn("identical code (1.038 [", row)
        self.assertNotIn("slower", row)
        again = results_file.from_json(results_file.to_json(result))
        self.assertEqual(again.pairs[3].identical, "the same file content")

    def test_identical_code_that_was_not_timed_is_named(self):
        result = made_up("clang-o3", {})
        pair = result.pairs[3]
        pair.ratios, pair.document, pair.identical = {}, None, "the same file content"
        text = study_report.markdown(result)
        row = [line for line in text.splitlines()
               if line.startswith("| clang-o3 | 3. Merge levels into the loops |")][0]
        self.assertIn("identical code, not timed (the same file content)", row)
        self.assertNotIn("[", row)
        # A step of identical code is no part of node -> class.
        shares = [line for line in study_report.shares(result) if line.startswith("| clang")]
        self.assertIn("1.000 identical code", shares[0])

    def test_the_heading_gives_the_levels_the_intervals_are_at(self):
        result = corrected([
            timed("gcc-o3", design.CALIBRATION[0], noise(0.0, rounds=8), design.Role.CALIBRATION),
            timed("gcc-o3", "node -> class", noise(-0.1, rounds=8))])
        study_level = result.error_control["interval_confidence"]
        # Each pair's intervals are at its last look's level, not the study's.
        [level] = {r.confidence for p in result.pairs for r in p.ratios.values()}
        self.assertGreater(level, study_level)
        self.assertIn("Every interval is at %s, 1 - alpha" % render.percent(level),
                      study_report.markdown(result))
        # A pair that stopped at another look: the range.
        higher = 1 - (1 - level) / 4
        pair = result.pairs[1]
        pair.ratios = {phase: dataclasses.replace(r, confidence=higher)
                       for phase, r in pair.ratios.items()}
        self.assertIn("Every interval is at %s to %s, 1 - alpha times the share" % (
            render.percent(level), render.percent(higher)), study_report.markdown(result))

    def test_the_heading_of_a_first_schema_file_says_what_its_intervals_hold_at(self):
        for confidence, words in ((1 - 0.05 / 3, "at 98.33% each, 95% for the three phases"),
                                  (0.95, "at 95% each, not corrected")):
            with self.subTest(confidence=confidence):
                result = made_up("gcc-o3", {})
                for pair in result.pairs:
                    pair.ratios = {phase: dataclasses.replace(r, confidence=confidence)
                                   for phase, r in pair.ratios.items()}
                self.assertIn(words, study_report.markdown(result))

    def test_the_committed_study_still_loads(self):
        folder = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__)))), "bench", "results")
        for name in sorted(os.listdir(folder)):
            if name.startswith("study-") and name.endswith(".json"):
                with self.subTest(name):
                    loaded = results_file.read(os.path.join(folder, name))
                    self.assertGreater(len(loaded.pairs), 0)
                    self.assertIn(loaded.schema, design.SCHEMAS)
                    if loaded.schema == design.SCHEMA:
                        self.assertEqual(set(loaded.builds), set(loaded.settings["settings"]))
                        correction.correct(loaded)
                        self.assertIn("Benjamini-Hochberg", study_report.markdown(loaded))
                    else:
                        self.assertEqual(loaded.builds, {})  # recorded only from /2 on
                        self.assertIn("| node -> class |", study_report.markdown(loaded))

    def test_each_committed_builds_flags_are_its_presets(self):
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        folder = os.path.join(root, "bench", "results")
        checked = 0
        for name in sorted(os.listdir(folder)):
            if not (name.startswith(("study-", "setups-")) and name.endswith(".json.gz")):
                continue
            loaded = results_file.read(os.path.join(folder, name))
            for preset, record in loaded.builds.items():
                wanted = presets.variables(preset)
                with self.subTest(name, preset=preset):
                    self.assertTrue(record["commands"])
                    self.assertIn(os.path.basename(wanted["CMAKE_CXX_COMPILER"]),
                                  os.path.basename(record["compiler"]))
                    for command in record["commands"]:
                        self.assertIn(" %s " % wanted["CMAKE_CXX_FLAGS_RELEASE"], command)
                        for flag in wanted.get("CMAKE_CXX_FLAGS", "").split():
                            self.assertIn(flag, command)
                    checked += 1
        self.assertGreater(checked, 0)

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


class CpuIdentityTest(unittest.TestCase):
    def test_the_host_processor_is_read_from_the_first_processor(self):
        zen = ("processor\t: 0\nvendor_id\t: AuthenticAMD\ncpu family\t: 26\nmodel\t\t: 2\n"
               "model name\t: AMD EPYC\nstepping\t: 1\nmicrocode\t: 0x1000065\n\n"
               "processor\t: 1\ncpu family\t: 25\nmodel\t\t: 1\nstepping\t: 0\n")
        cases = [
            (zen, {"microcode": "0x1000065", "cpu_family": "26", "cpu_model_number": "2",
                   "cpu_stepping": "1"}),
            # "model name" is not "model"; a field left out is None.
            ("model name\t: AMD EPYC\n", {"microcode": None, "cpu_family": None,
                                          "cpu_model_number": None, "cpu_stepping": None}),
            ("", {"microcode": None, "cpu_family": None, "cpu_model_number": None,
                  "cpu_stepping": None}),
        ]
        for text, expected in cases:
            with self.subTest(text=text[:20]):
                self.assertEqual(environment.cpu_identity(text), expected)


class MachineStateTest(unittest.TestCase):
    def test_damon_and_huge_pages_are_read_as_the_kernel_shows_them(self):
        with tempfile.TemporaryDirectory() as root:
            def write(relative, text):
                path = os.path.join(root, relative)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text + "\n")
            self.assertIsNone(environment.damon_state(os.path.join(root, "none")))
            os.makedirs(os.path.join(root, "kdamonds"))
            self.assertEqual(environment.damon_state(os.path.join(root, "kdamonds")),
                             "no kdamond")
            write("kdamonds/0/state", "on")
            write("kdamonds/0/contexts/0/operations", "paddr")
            write("kdamonds/0/contexts/0/schemes/0/action", "pageout")
            write("kdamonds/1/state", "off")
            self.assertEqual(environment.damon_state(os.path.join(root, "kdamonds")),
                             "kdamond 0 on: paddr pageout; kdamond 1 off")
        for text, expected in (("always [madvise] never", "madvise"),
                               ("[always] madvise never", "always"), ("", None), (None, None)):
            with self.subTest(text=text):
                self.assertEqual(environment.chosen(text), expected)



if __name__ == "__main__":
    unittest.main()
