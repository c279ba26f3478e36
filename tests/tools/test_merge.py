"""Studies run apart, made one: shards of a recorded study merge to exactly
its own verdicts, and a pair measured on two machines is analysed with the
machine as a block."""

import copy
import gzip
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import unittest
from unittest import mock

from heapbench.records import ranges, run_columns
from heapbench.records.vocabulary import Verdict
from heapbench.statistics import blocks, false_discovery as fd, signed_rank, stats
from heapbench.study import (correction, design, merge, replication, report as study_report,
                             results_file, saving, timing)
from support import read_data, ROOT, set_in, TOOLS, WithStubs, write_data

RECORDED = os.path.join(ROOT, "bench", "results", "study-2026-12-23-amd-epyc-15-cores.json.gz")


def recorded_study():
    return results_file.read(RECORDED)


def shards_of(whole, n):
    """The n shard files a sharded run of `whole`'s pairs would write."""
    timed = [pair for pair in whole.pairs if pair.timed]
    found = []
    for k in range(1, n + 1):
        mine = timing.in_shard(timed, (k, n))
        part = copy.deepcopy(whole)
        part.settings = dict(whole.settings, shard="%d/%d" % (k, n))
        part.pairs = [copy.deepcopy(p) for p in whole.pairs if not p.timed or p in mine]
        for pair in part.pairs:
            pair.ratios, pair.p_values = {}, {}
        found.append(results_file.from_json(results_file.to_json(part)))  # through the file, as written
    return found


def measured_elsewhere(whole, host, seed):
    """`whole` as another machine would have measured it: the same plan and
    programs, rounds of its own (each time moved by a little noise)."""
    rng = random.Random(seed)
    other = copy.deepcopy(whole)
    other.machine = dict(whole.machine, host=host, cpu_model="CPU of " + host)
    for pair in other.pairs:
        if pair.timed:
            pair.machine = None
            pair.document["runs"] = run_columns.records(pair.document["runs"])
            for run in pair.document["runs"]:
                for phase in ("insert", "deletemax"):
                    if run.get(phase):
                        run[phase] *= 1 + rng.gauss(0, 0.002)
    return other


def through_file(study):
    return results_file.from_json(results_file.to_json(study))


def blocks_of(study):
    """{pair: the hosts of its blocks}."""
    return {(p.setting, p.step): [p.machine["host"]] + [o["machine"]["host"]
                                                       for o in p.other_machines]
            for p in study.pairs if p.timed}


def verdicts(of):
    return {(p.setting, p.step): {phase: (r.verdict, round(r.low, 12), round(r.high, 12),
                                          round(p.p_values[phase], 12))
                                  for phase, r in p.ratios.items()}
            for p in of.pairs}


class MergeTest(unittest.TestCase):
    def test_shards_of_a_recorded_study_merge_to_its_own_verdicts(self):
        whole = correction.correct(recorded_study())
        expected = verdicts(whole)  # the committed file, as read today
        self.assertEqual(len(expected), 44)
        for n in (2, 3):
            with self.subTest(shards=n):
                parts = shards_of(whole, n)
                self.assertEqual(sum(1 for part in parts for p in part.pairs if p.timed), 40)
                merged = merge.merge(parts, ["shard %d" % k for k in range(1, n + 1)])
                self.assertEqual(verdicts(merged), expected)
                self.assertEqual([(p.setting, p.step) for p in merged.pairs],
                                 [(p.setting, p.step) for p in whole.pairs])
                self.assertEqual(merged.error_control, whole.error_control)
                self.assertEqual(merged.pairs[0].machine["cpu_model"], "AMD EPYC")

    def test_a_pair_measured_on_two_machines_has_them_as_blocks(self):
        whole = correction.correct(recorded_study())
        other = measured_elsewhere(whole, "other", 1)
        merged = merge.merge([whole, other], ["here.json", "there.json"])
        self.assertEqual(len(merged.pairs), len(whole.pairs))
        self.assertEqual([m["cpu_model"] for m in merge.machines(merged)],
                         ["AMD EPYC", "CPU of other"])
        for before, after in zip(whole.pairs, merged.pairs):
            if not before.timed:
                self.assertEqual(after.other_machines, [])
                continue
            with self.subTest(before.step):
                self.assertEqual(after.other_machines[0]["machine"]["host"], "other")
                ratio, alone = after.ratios["DeleteMax"], before.ratios["DeleteMax"]
                self.assertEqual(ratio.n, 2 * alone.n)
                # Twice the rounds: a narrower interval about the same centre.
                self.assertLess(ratio.high - ratio.low, alone.high - alone.low)
                self.assertAlmostEqual(math.log(ratio.median), math.log(alone.median),
                                       delta=0.01)
        # The merged file reads back as it was written.
        again = results_file.from_json(results_file.to_json(merged))
        self.assertEqual(verdicts(again), verdicts(merged))

    def test_files_that_cannot_be_one_study_are_refused(self):
        whole = recorded_study()

        def rebuilt(study):
            study.builds["gcc-o3"]["programs"]["class"] = "0" * 64

        cases = [
            ("another margin", lambda s: s.settings.update(margin_percent=5.0),
             "margin_percent"),
            ("another resolution", lambda s: s.settings.update(resolution=0.02), "resolution"),
            ("the first schema", lambda s: setattr(s, "schema", "heap-study/1"), "schema"),
            ("another plan", lambda s: s.settings.update(settings=["gcc-o2"]),
             "settings.settings is .* not one plan"),
            ("another fixed design", lambda s: s.settings.update(rounds=16), "settings.rounds"),
            ("another binary of a program", rebuilt, "gcc-o3 class as another binary"),
        ]
        for name, change, message in cases:
            with self.subTest(name):
                other = measured_elsewhere(whole, "other", 2)
                change(other)
                with self.assertRaisesRegex(merge.MergeError, message):
                    merge.merge([whole, other], ["a.json", "b.json"])

    def test_a_merge_says_what_it_is_made_of(self):
        whole = recorded_study()
        xeon = measured_elsewhere(whole, "other", 13)
        xeon.machine.update(cpu_model="Intel Xeon", cores=8)
        xeon.created = "2026-12-24T10:00:00+00:00"
        rebooted = measured_elsewhere(whole, whole.machine["host"], 14)
        rebooted.machine.update(cpu_model=whole.machine["cpu_model"], boot_id="another boot")
        cases = [
            ("two machines", xeon, "on 2 machines: AMD EPYC (15 cores), host vm; Intel Xeon "
             "(8 cores), host other"),
            ("one machine booted twice", rebooted, "on AMD EPYC (15 cores), host vm, 2 boots"),
        ]
        for name, other, words in cases:
            with self.subTest(name):
                merged = merge.merge([whole, other], ["a.json", "b.json"])
                text = study_report.markdown(through_file(merged))
                self.assertIn(words, text)
                self.assertIn("A merge of 2 studies that ran from %s to %s" % tuple(
                    sorted((whole.created, other.created))), text)
                self.assertNotIn("minutes in all", text)
        # The noise page's row between machines names them.
        from heapbench.pages import results_page
        merged = merge.merge([whole, xeon], ["a.json", "b.json"])
        rows = "\n".join(results_page.levels_section("a.json", whole, [], ("m.json", merged),
                                                    None))
        self.assertIn("| between machines | `m.json` holds 2 machines: AMD EPYC (15 cores), "
                      "host vm; Intel Xeon (8 cores), host other;", rows)

    def test_every_build_record_is_kept(self):
        whole = recorded_study()
        b, c = measured_elsewhere(whole, "b", 6), measured_elsewhere(whole, "c", 7)
        for study, where in ((b, "/elsewhere/b"), (c, "/elsewhere/c")):
            record = study.builds["gcc-o3"]
            record["commands"] = [command.replace("/work/main", where)
                                  for command in record["commands"]]
        of_two = through_file(merge.merge([whole, b], ["a", "b"]))
        for name, studies in (("at once", [whole, b, c]), ("a merge, then one more", [of_two, c]),
                              ("one more, then a merge", [c, of_two])):
            with self.subTest(name):
                merged = merge.merge(studies, ["x", "y", "z"][:len(studies)])
                record = merged.builds["gcc-o3"]
                kept = [record] + record.get("elsewhere", [])
                self.assertEqual(sorted(r["commands"][0].split()[-1] for r in kept),
                                 sorted(s.builds["gcc-o3"]["commands"][0].split()[-1]
                                        for s in (whole, b, c)))

    def test_the_same_rounds_are_never_counted_twice(self):
        whole = recorded_study()
        parts = shards_of(whole, 2)
        merged = through_file(merge.merge(parts, ["s1.json", "s2.json"]))
        renamed = copy.deepcopy(parts[0])
        renamed.machine = dict(renamed.machine, host="elsewhere")  # the name says nothing
        cases = [
            ("a shard and a copy of it", [parts[0], parts[1], renamed]),
            ("a merged study and one of its own shards", [merged, parts[1]]),
            ("one file twice", [whole, whole]),
        ]
        for name, studies in cases:
            with self.subTest(name):
                with self.assertRaisesRegex(merge.MergeError, "holds the same rounds as"):
                    merge.merge(studies, ["f%d.json" % i for i in range(len(studies))])

    def test_what_a_merge_lacks_is_named(self):
        whole = recorded_study()
        two, three = shards_of(whole, 2), shards_of(whole, 3)
        stopped = copy.deepcopy(two[0])
        stopped.incomplete = "interrupted by SIGINT after 3 pairs (2 timed)"
        of_two = through_file(merge.merge(three[:2], ["t1.json", "t2.json"]))
        cases = [
            ("every shard", two, None),
            ("one shard of two", two[:1], "lacks shard 2 of 2"),
            ("shards 1 and 3 of 3", [three[0], three[2]], "lacks shard 2 of 3"),
            ("no shard but the first", three[:1], "lacks shards 2, 3 of 3"),
            ("an interrupted shard", [stopped, two[1]],
             "f0.json: interrupted by SIGINT after 3 pairs"),
            ("a merge lacking one, and the one", [of_two, three[2]], None),
            ("a merge lacking one, again", [of_two], "lacks shard 3 of 3"),
        ]
        for name, studies, lacks in cases:
            with self.subTest(name):
                merged = merge.merge(studies, ["f%d.json" % i for i in range(len(studies))])
                if lacks is None:
                    self.assertIsNone(merged.incomplete)
                else:
                    self.assertIn(lacks, merged.incomplete or "")
                self.assertEqual(through_file(merged).incomplete, merged.incomplete)
        with self.assertRaisesRegex(merge.MergeError, "share their count"):
            merge.merge([two[0], three[1]], ["a.json", "b.json"])

    def test_a_merge_of_merges_keeps_every_block(self):
        whole = recorded_study()
        b, c = measured_elsewhere(whole, "b", 3), measured_elsewhere(whole, "c", 4)
        at_once = merge.merge([whole, b, c], ["a.json", "b.json", "c.json"])
        of_two = through_file(merge.merge([whole, b], ["a.json", "b.json"]))
        cases = [("(A, B) then C", [of_two, c]),
                 ("C then (A, B)", [c, of_two]),
                 ("A then (B, C)", [whole, through_file(merge.merge([b, c], ["b", "c"]))])]
        expected = {key: sorted(hosts) for key, hosts in blocks_of(at_once).items()}
        self.assertEqual(set(map(tuple, expected.values())), {("b", "c", "vm")})
        for name, studies in cases:
            with self.subTest(name):
                merged = merge.merge(studies, ["x.json", "y.json"])
                self.assertEqual({key: sorted(hosts) for key, hosts in blocks_of(merged).items()},
                                 expected)
                self.assertEqual(verdicts(merged), verdicts(at_once))

    def test_runs_of_one_boot_are_nested_in_their_boot(self):
        whole = recorded_study()
        runs = [whole] + [measured_elsewhere(whole, "vm", seed) for seed in (5, 6, 7)]
        cases = [
            # (the runs' boots, the depth of a pair's blocks, a boot level measured)
            (("one", "one", "two", "two"), 3, True),
            (("one", "two", "three", "four"), 2, False),  # each run its own boot
            (("one", "one", "one", "one"), 2, False),
            # A run that recorded no boot is a boot of its own.
            (("one", "one", None, "two"), 3, True),
            (("one", None, None, "two"), 2, False),
        ]
        for boots, depth, measured in cases:
            with self.subTest(boots=boots):
                for study, boot in zip(runs, boots):
                    study.machine = dict(whole.machine, host="vm", boot_id=boot)
                    if boot is None:
                        del study.machine["boot_id"]
                merged = merge.merge(runs, ["r%d.json" % i for i in range(len(runs))])
                correction.correct(merged)
                for pair in merged.pairs:
                    if pair.timed:
                        looks = correction.pair_looks(pair)
                        self.assertEqual(blocks.depth(looks[-1][1]["DeleteMax"]), depth)
                        self.assertEqual(blocks.size(looks[-1][1]["DeleteMax"]),
                                         blocks.size(correction.pair_looks(
                                             pair, by_boot=False)[-1][1]["DeleteMax"]))
                self.assertEqual("between_boots_sd" in merged.error_control, measured)

    def test_every_round_of_every_machine_reaches_the_final_look(self):
        whole = recorded_study()
        other = measured_elsewhere(whole, "other", 5)
        for pair in other.pairs:
            if pair.timed:  # this machine stopped every pair at its first look
                pair.document["runs"] = [run for run in run_columns.records(pair.document["runs"])
                                         if run["round"] <= 16]
        merged = merge.merge([whole, other], ["long.json", "short.json"])

        def rounds(pair):
            return blocks.size(correction.pair_looks(pair)[-1][1]["DeleteMax"])

        for before, short, after in zip(whole.pairs, other.pairs, merged.pairs):
            if before.timed:
                with self.subTest(before.step):
                    self.assertGreater(rounds(before), rounds(short))
                    self.assertEqual(after.ratios["DeleteMax"].n, rounds(before) + rounds(short))


NEWEST = os.path.join(ROOT, "bench", "results", "study-2026-12-25-amd-epyc-15-cores.json.gz")


def pair_of(step, median, half_width, verdict="inconclusive", identical=None):
    """A timed pair (or with `identical`, an untimed one) of DeleteMax
    `median` [median / e^h, median * e^h]."""
    if identical:
        return design.PairResult(setting="gcc-o3", step=step, a="a", b="b", ratios={},
                                 counts=None, document=None, identical=identical)
    ratio = stats.Ratio(n=64, zero_times_excluded=0, median=median,
                        low=median * math.exp(-half_width), high=median * math.exp(half_width),
                        coverage=0.97, verdict=Verdict(verdict), more_rounds=None,
                        confidence=0.97)
    return design.PairResult(setting="gcc-o3", step=step, a="a", b="b",
                             ratios={"DeleteMax": ratio}, counts=None, document={})


def study_of(*pairs, hashes=None):
    return design.Study(created="now", machine={}, settings={}, pairs=list(pairs),
                        builds={"gcc-o3": {"programs": hashes or {"node": "a" * 64}}})


class WideIntervalTest(unittest.TestCase):
    def test_an_interval_wider_than_a_file_holds_has_no_end_and_is_read_back(self):
        # A pair whose own level comes from two boots is read under t with
        # one degree of freedom, at the study's strictest level a quantile
        # of thousands: the interval's end was e^48, which the merge wrote
        # and its reader refused, or past e^709, where exp() overflows.
        whole = recorded_study()
        for quantile in (1e4, 1e6):
            with self.subTest(quantile=quantile), \
                    mock.patch.object(blocks.student_t, "quantile", return_value=quantile):
                study = merge.merge([whole, measured_elsewhere(whole, "b", 3)], ["a", "b"])
                back = through_file(study)
                timed = [pair for pair in back.pairs if pair.timed]
                self.assertTrue(timed)
                for pair in timed:
                    ratio = pair.ratios["DeleteMax"]
                    self.assertFalse(math.isfinite(ratio.high), ratio)
                    self.assertGreaterEqual(ratio.low, 0.0)

    def test_an_end_of_a_ratio(self):
        cases = [(math.log(2.0), 2.0), (-math.log(4.0), 0.25), (0.0, 1.0),
                 (math.log(ranges.MAX_RATIO) - 1e-9, ranges.MAX_RATIO * (1 - 1e-9)),
                 (math.log(ranges.MAX_RATIO) + 1e-9, math.inf), (48.0, math.inf),
                 (800.0, math.inf), (math.inf, math.inf), (-800.0, 0.0), (-math.inf, 0.0)]
        for log_end, expected in cases:
            with self.subTest(log_end=log_end):
                self.assertAlmostEqual(ranges.ratio_end(log_end), expected, delta=1e-6)


class ReplicationTest(unittest.TestCase):
    def test_agreement_and_claims_pair_by_pair(self):
        cases = [
            # (name, A's pair, B's pair, agree, claim)
            ("the same estimate", pair_of("s", 0.93, 0.01), pair_of("s", 0.93, 0.01), True,
             "called in neither"),
            ("apart by less than the combined half-width",
             pair_of("s", 0.93, 0.01, "faster"), pair_of("s", 0.943, 0.01, "faster"), True,
             "holds in both (faster)"),
            ("apart by more", pair_of("s", 0.93, 0.01, "faster"),
             pair_of("s", 0.96, 0.01, "faster"), False, "holds in both (faster)"),
            ("called in one only", pair_of("s", 0.983, 0.008, "faster"),
             pair_of("s", 0.995, 0.007), False, "called in A only (faster)"),
            ("called both ways", pair_of("s", 0.97, 0.01, "faster"),
             pair_of("s", 1.03, 0.01, "slower"), False, "opposite: faster in A, slower in B"),
            ("identical code in both", pair_of("3. Merge levels into the loops", 1, 0,
                                               identical="same machine code"),
             pair_of("3. Merge levels into the loops", 1, 0, identical="same machine code"),
             True, "called in neither"),
        ]
        for name, first, second, agree, claim in cases:
            with self.subTest(name):
                # A second pair with an interval in both: something to compare.
                found = replication.replicate(study_of(first, pair_of("t", 0.9, 0.01)),
                                              study_of(second, pair_of("t", 0.9, 0.01))).pairs[0]
                self.assertEqual(found.agree, agree)
                self.assertEqual(found.claim, claim)
        # A timed pair with no interval in A is no agreement, and says so,
        # not "identical code".
        unbounded = replication.replicate(study_of(pair_of("s", 0.93, math.inf),
                                                   pair_of("t", 0.9, 0.01)),
                                          study_of(pair_of("s", 0.93, 0.01),
                                                   pair_of("t", 0.9, 0.01)))
        self.assertFalse(unbounded.pairs[0].agree)
        row = [line for line in replication.markdown(unbounded, ("a", "b")).splitlines()
               if "| s |" in line]
        self.assertEqual(len(row), 1, row)
        self.assertIn("| no interval | 0.930 [", row[0])
        far = replication.replicate(study_of(pair_of("s", 0.93, 0.01)),
                                    study_of(pair_of("s", 0.96, 0.01))).pairs[0]
        z = statistics.NormalDist().inv_cdf((1 + 0.97) / 2)
        self.assertAlmostEqual(far.standardised,
                               math.log(0.93 / 0.96) / (math.hypot(0.01, 0.01) / z), places=9)

    def test_the_agreement_expected_and_agreement_too_wide_to_say_anything(self):
        # Both intervals at 97%, normal: a pair agrees within the root sum
        # of squares of its half-widths with chance 97%, whatever the two
        # widths. One at +-20% agrees with its narrow twin, but is marked.
        rows = [("s", 0.01, 0.01, False), ("t", 0.01, 0.03, False), ("u", 0.2, 0.01, True),
                ("v", math.log(1.10) * 0.99, 0.01, False)]
        found = replication.replicate(
            study_of(*[pair_of(name, 0.93, first) for name, first, _, _ in rows]),
            study_of(*[pair_of(name, 0.93, second) for name, _, second, _ in rows]))
        for pair, (name, _, _, wide) in zip(found.pairs, rows):
            with self.subTest(name):
                self.assertAlmostEqual(pair.expected, 0.97, places=9)
                self.assertTrue(pair.agree)
                self.assertEqual(pair.wide, wide)
        text = replication.markdown(found, ("a", "b"))
        self.assertIn("at its intervals' own levels: 3.9 of 4", text)
        self.assertIn("wider than ±10%, which says little: 1", text)
        self.assertEqual([line.split(" | ")[1] for line in text.splitlines()
                          if "but wide" in line], ["u"])

    def test_two_committed_studies_and_one_against_itself(self):
        older = recorded_study()
        newest = results_file.read(NEWEST)
        for study in (older, newest):
            correction.correct(study)
        with self.assertRaisesRegex(replication.NotComparable, "hold the same rounds"):
            replication.replicate(newest, newest)
        apart = replication.replicate(older, newest)
        self.assertEqual(sum(1 for pair in apart.timed if not pair.agree), 2)
        self.assertEqual(sum(1 for pair in apart.cells if pair.agree), 19)
        text = replication.markdown(apart, ("older.json", "newest.json"))
        self.assertIn("- pairs that agree: 38 of 40", text)
        self.assertIn("programs: the same binaries", text)

    def test_other_binaries_are_named(self):
        first = study_of(pair_of("s", 0.93, 0.01), hashes={"node": "a" * 64})
        second = study_of(pair_of("s", 0.93, 0.01), hashes={"node": "b" * 64})
        self.assertEqual(replication.replicate(first, second).builds,
                         ["gcc-o3 node: sha256 aaaaaaaaaaaa in A, bbbbbbbbbbbb in B"])


def run_replicate(first, second, *more, limit=None):
    def limited():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return subprocess.run([sys.executable, os.path.join(TOOLS, "study.py"), "--replicate",
                           first, second, *more], capture_output=True, text=True, timeout=300,
                          preexec_fn=limited if limit else None)


def of_setting(study, setting):
    """`study` as if it had planned `setting` alone."""
    part = copy.deepcopy(study)
    part.settings = dict(study.settings, settings=[setting])
    part.pairs = [pair for pair in part.pairs if pair.setting == setting]
    return part


class ReplicateCommandTest(WithStubs):
    """--replicate compares two independent studies of one plan, says so
    when they are not that, and names what either lacks."""

    def write(self, study, name):
        path = self.path(name)
        with open(path, "w") as f:
            f.write(results_file.to_json(study))
        return path

    def test_what_cannot_be_compared_is_refused_in_one_line(self):
        whole = recorded_study()
        other = measured_elsewhere(whole, "other", 10)
        short = copy.deepcopy(other)
        for pair in short.pairs:
            if pair.timed:  # too few rounds for any interval
                pair.document["runs"] = [run for run in run_columns.records(pair.document["runs"])
                                         if run["round"] <= 3]
        a, b = self.write(whole, "a.json"), self.write(other, "b.json")
        copied = self.path("copy of a.json")
        shutil.copy(a, copied)
        done = run_merge(a, b, "--out", self.path("merged"))
        self.assertIn(done.returncode, (0, 1), done.stderr)
        merged = merged_file(self, self.path("merged"))
        cases = [
            ("a study against itself", a, a, "hold the same rounds"),
            ("against its copy", a, copied, "hold the same rounds"),
            ("a merge against one of its inputs", merged, b, "hold the same rounds"),
            ("another setting", self.write(of_setting(whole, "gcc-o3"), "o3.json"),
             self.write(of_setting(other, "gcc-o2"), "o2.json"), "nothing to compare"),
            ("no interval in either", self.write(short, "short.json"),
             self.write(measured_elsewhere(short, "third", 11), "short2.json"),
             "nothing to compare"),
        ]
        for name, first, second, words in cases:
            with self.subTest(name):
                done = run_replicate(first, second)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(done.stdout, "")
        done = run_replicate(a, b)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("- pairs that agree:", done.stdout)

    def test_a_run_level_is_carried_from_a_merge_and_only_from_one(self):
        whole = recorded_study()
        other = measured_elsewhere(whole, "other", 13)
        a, b = self.write(whole, "a.json"), self.write(other, "b.json")
        done = run_merge(a, b, "--out", self.path("merged"))
        self.assertIn(done.returncode, (0, 1), done.stderr)
        merged = merged_file(self, self.path("merged"))
        before = sorted(os.listdir(self.path(".")))
        study_py = [sys.executable, os.path.join(TOOLS, "study.py")]
        refused = [
            # (what, arguments, exit status, words)
            ("carried from a study of one run", ["--report", a, "--carry-from", b], 2,
             "no pair of several runs"),
            ("carried from a file that is not there",
             ["--report", a, "--carry-from", self.path("none.json")], 2, "none.json"),
            ("carried into nothing", ["--carry-from", merged], 2, "give it --report"),
        ]
        for what, arguments, status, words in refused:
            with self.subTest(what):
                done = subprocess.run(study_py + arguments, capture_output=True, text=True,
                                      timeout=300)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(words, done.stderr)
        # A level from other machines, or of settings the merge did not time.
        elsewhere = copy.deepcopy(whole)
        elsewhere.machine = dict(whole.machine, cpu_model="Another CPU")
        for pair in elsewhere.pairs:
            pair.machine = None
        o2 = [self.write(of_setting(study, "gcc-o2"), name)
              for study, name in ((whole, "o2-a.json"), (other, "o2-b.json"))]
        done = run_merge(*o2, "--out", self.path("o2-merged"))
        self.assertIn(done.returncode, (0, 1), done.stderr)
        o2_merged = merged_file(self, self.path("o2-merged"))
        mismatched = [
            ("another machine", ["--report", self.write(elsewhere, "elsewhere.json"),
                                 "--carry-from", merged], "measured on other machines"),
            ("other settings", ["--report", a, "--carry-from", o2_merged],
             "timed no pair of clang-o2"),
            ("other settings, replicated", ["--replicate", a, b, "--carry-from", o2_merged],
             "timed no pair of clang-o2"),
        ]
        for what, arguments, words in mismatched:
            with self.subTest(what):
                done = subprocess.run(study_py + arguments, capture_output=True, text=True,
                                      timeout=300)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn(words, done.stderr)
                self.assertEqual(done.stdout, "")
        before = sorted(os.listdir(self.path(".")))
        done = subprocess.run(study_py + ["--report", a, "--carry-from", merged],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("carried from earlier runs", done.stdout)
        # Printed only: nothing is written beside the study.
        self.assertEqual(sorted(os.listdir(self.path("."))), before)
        carried = run_replicate(a, b, "--carry-from", merged)
        self.assertEqual(carried.returncode, 0, carried.stderr)
        self.assertIn("- pairs that agree:", carried.stdout)

    def test_a_carried_level_widens_a_pair_of_one_run_and_no_pair_of_several(self):
        whole = recorded_study()
        # The other run moves each pair's DeleteMax ratio by its own 2%: a run
        # level the merge measures, and so one there is to carry.
        other = measured_elsewhere(whole, "other", 14)
        rng = random.Random(15)
        for pair in other.pairs:
            if pair.timed:
                shift = 1 + rng.gauss(0, 0.02)
                for run in pair.document["runs"]:
                    if run["label"] == "B" and run.get("deletemax"):
                        run["deletemax"] *= shift
        merged = merge.merge([whole, other], ["a", "b"])
        levels = correction.carried_levels(merged)
        self.assertGreater(levels["DeleteMax"][0].tau2, 0.00001)
        # A pair of several runs measures its own run level: carrying the
        # merge's into it would count that level twice.
        self.assertEqual(verdicts(correction.correct(copy.deepcopy(merged), carried=levels)),
                         verdicts(correction.correct(copy.deepcopy(merged))))
        # A pair of one run cannot, and is read with it (the test of the test):
        # every timed pair's interval moves.
        plain = verdicts(correction.correct(copy.deepcopy(whole)))
        carried = verdicts(correction.correct(copy.deepcopy(whole), carried=levels))
        for key, phases in plain.items():
            if phases:
                self.assertNotEqual(carried[key]["DeleteMax"], phases["DeleteMax"], key)

    def test_a_partial_comparison_is_said_over_the_plan(self):
        whole = recorded_study()
        other = measured_elsewhere(whole, "other", 12)
        shard = shards_of(other, 3)[0]
        stopped = copy.deepcopy(other)
        timed = [pair for pair in stopped.pairs if pair.timed]
        stopped.pairs = [pair for pair in stopped.pairs if not pair.timed or pair in timed[:3]]
        stopped.incomplete = "interrupted by SIGINT after 3 pairs"
        a = self.write(whole, "a.json")
        planned = len(design.plan(whole.settings["settings"]))
        for name, study, lacks in (("a shard", shard, None), ("a stopped study", stopped, 3)):
            with self.subTest(name):
                held = {(p.setting, p.step) for p in study.pairs}
                missing = planned - len(held)
                done = run_replicate(a, self.write(study, "b.json"))
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn("partial: B lacks %d of the plan's %d pairs" % (missing, planned),
                              done.stderr)
                self.assertIn("cells of the answer's table that agree (identical code "
                              "agreeing): ", done.stdout)
                self.assertRegex(done.stdout, r"agreeing\): \d+ of 20\n")
                for pair in whole.pairs:
                    if (pair.setting, pair.step) not in held:
                        self.assertIn("%s: %s (not in B)" % (pair.setting, pair.step),
                                      done.stdout)
                if lacks:
                    self.assertIn("B is incomplete: interrupted by SIGINT", done.stdout)

    def test_too_little_memory_is_said_in_one_line(self):
        first = os.path.join(ROOT, "bench", "results", "study-2026-12-25-amd-epyc-15-cores.json.gz")
        second = os.path.join(ROOT, "bench", "results",
                              "study-2026-12-26-amd-epyc-15-cores-run2.json.gz")
        # The address space the tool needs before it reads anything, and a
        # little more: too little for the studies, enough to start.
        started = subprocess.run([sys.executable, "-c", "import sys; sys.path.insert(0, %r); "
                                  "import heapbench.cli.study; print(open('/proc/self/status')"
                                  ".read())" % TOOLS], capture_output=True, text=True, timeout=60)
        peak = next(int(line.split()[1]) for line in started.stdout.splitlines()
                    if line.startswith("VmPeak:"))
        done = run_replicate(first, second, limit=(peak + 12 * 1024) * 1024)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
        self.assertIn("more memory than this process may have", done.stderr)


class MergeCommandTest(WithStubs):
    def test_merge_writes_one_study_of_the_shard_files(self):
        parts = shards_of(recorded_study(), 2)
        paths = []
        for k, part in enumerate(parts, start=1):
            paths.append(self.path("shard-%d.json" % k))
            with open(paths[-1], "w") as f:
                f.write(results_file.to_json(part))
        out = self.path("merged")
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "study.py"), "--merge",
                               *paths, "--out", out], capture_output=True, text=True,
                              timeout=300)
        self.assertIn(done.returncode, (0, 1), done.stderr)  # 1: no matplotlib for figures
        written = [name for name in os.listdir(out) if name.endswith("-merged.json.gz")]
        self.assertEqual(len(written), 1, os.listdir(out))
        merged = results_file.read(os.path.join(out, written[0]))
        self.assertEqual(verdicts(merged), verdicts(correction.correct(recorded_study())))
        # A label keeps a second merge of the same day beside the first.
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "study.py"), "--merge",
                               *paths, "--out", out, "--label", "3-boots"],
                              capture_output=True, text=True, timeout=300)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        labelled = written[0].replace("-merged.json.gz", "-merged-3-boots.json.gz")
        self.assertEqual(sorted(name for name in os.listdir(out) if name.endswith(".json.gz")),
                         sorted([written[0], labelled]))
        self.assertEqual(verdicts(results_file.read(os.path.join(out, labelled))),
                         verdicts(merged))

        # A shard given twice: one line, status 2, nothing written.
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "study.py"), "--merge",
                               *paths, paths[0], "--out", self.path("twice")],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
        self.assertIn("holds the same rounds as", done.stderr)
        self.assertFalse(os.path.exists(self.path("twice")))
        # One shard of two: written, marked incomplete, said so, status 1.
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "study.py"), "--merge",
                               paths[0], "--out", self.path("half")],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn("lacks shard 2 of 2", done.stderr)
        # A shard file that is no study: one line, status 2, nothing written.
        with open(paths[1], "w") as f:
            f.write("{}")
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "study.py"), "--merge",
                               *paths, "--out", self.path("not-merged")],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(done.returncode, 2)
        self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
        self.assertFalse(os.path.exists(self.path("not-merged")))


    def test_a_label_that_is_not_one_is_refused_before_anything_is_written(self):
        paths = [self.path("shard-1.json")]
        with open(paths[0], "w") as f:
            f.write(results_file.to_json(shards_of(recorded_study(), 2)[0]))
        out = self.path("merged")
        cases = [("a path", ["--merge", *paths, "--label", "../x"]),
                 ("a space", ["--merge", *paths, "--label", "three boots"]),
                 ("upper case", ["--merge", *paths, "--label", "Boots"]),
                 ("a leading dash", ["--merge", *paths, "--label=-x"]),
                 ("empty", ["--merge", *paths, "--label", ""]),
                 ("too long", ["--merge", *paths, "--label", "a" * 41]),
                 ("no merge", ["--report", paths[0], "--label", "x"])]
        for name, argv in cases:
            with self.subTest(name):
                done = subprocess.run([sys.executable, os.path.join(TOOLS, "study.py"), *argv,
                                       "--out", out], capture_output=True, text=True,
                                      timeout=300)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertIn("label", done.stderr)
                self.assertFalse(os.path.exists(out), name)


def merged_file(test, out):
    """The one merged study --merge wrote to `out`."""
    written = [name for name in os.listdir(out) if name.endswith("-merged.json.gz")]
    test.assertEqual(len(written), 1, os.listdir(out))
    return os.path.join(out, written[0])


def run_merge(*arguments):
    return subprocess.run([sys.executable, os.path.join(TOOLS, "study.py"), "--merge",
                           *arguments], capture_output=True, text=True, timeout=300)


class MergedFileTest(WithStubs):
    """A merged study's file refers to the files it was merged from and
    holds none of their runs; read, it is the merge made in memory."""

    def write_parts(self, parts, folder):
        os.makedirs(folder, exist_ok=True)
        paths = []
        for k, part in enumerate(parts, start=1):
            paths.append(os.path.join(folder, "part-%d.json" % k))
            with open(paths[-1], "w") as f:
                f.write(results_file.to_json(part))
        return paths

    def merged_file(self, out):
        return merged_file(self, out)

    def merge_of_shards(self):
        """(the two shard files of the recorded study, the merge of them
        that --merge wrote)."""
        paths = self.write_parts(shards_of(recorded_study(), 2), self.path("inputs"))
        done = run_merge(*paths, "--out", self.path("out"))
        self.assertIn(done.returncode, (0, 1), done.stderr)
        return paths, self.merged_file(self.path("out"))

    def test_a_merged_file_refers_to_its_inputs_and_reads_as_the_merge(self):
        whole = recorded_study()
        other = measured_elsewhere(whole, "other", 8)
        paths = self.write_parts([whole, other], self.path("inputs"))
        done = run_merge(*paths, "--out", self.path("out"))
        self.assertIn(done.returncode, (0, 1), done.stderr)
        merged_path = self.merged_file(self.path("out"))
        text = json.dumps(read_data(merged_path))
        self.assertFalse('"runs"' in text, "the merged file holds runs")  # none of its inputs'
        # Its pairs' summaries and builds only: a fifth of one input (four with two).
        self.assertLess(len(text), os.path.getsize(paths[0]) / 4)
        sources = json.loads(text)["settings"]["sources"]
        self.assertEqual([item["path"] for item in sources],
                         [os.path.join("..", "inputs", "part-1.json"),
                          os.path.join("..", "inputs", "part-2.json")])
        read = results_file.read(merged_path)
        in_memory = merge.merge([whole, other], paths)
        self.assertEqual(verdicts(read), verdicts(in_memory))
        self.assertEqual(blocks_of(read), blocks_of(in_memory))
        self.assertEqual(correction.correct(read).error_control, in_memory.error_control)
        # A merge of that merge and a third study resolves through both levels.
        third = measured_elsewhere(whole, "third", 9)
        [third_path] = self.write_parts([third], self.path("more"))
        done = run_merge(merged_path, third_path, "--out", self.path("again"))
        self.assertIn(done.returncode, (0, 1), done.stderr)
        again = results_file.read(self.merged_file(self.path("again")))
        self.assertEqual(verdicts(again), verdicts(merge.merge([whole, other, third], "abc")))

    def test_an_input_missing_changed_or_not_a_file_is_named(self):
        paths, merged_path = self.merge_of_shards()
        results_file.read(merged_path)  # as written, it reads

        def missing():
            os.unlink(paths[1])

        def changed():
            with open(paths[1], "a") as f:
                f.write(" ")

        def fifo():
            os.unlink(paths[1])
            os.mkfifo(paths[1])

        def folder():
            os.unlink(paths[1])
            os.mkdir(paths[1])

        def not_a_study():
            with open(paths[1], "w") as f:
                f.write("[]")

        cases = [("missing", missing, "cannot be read"), ("changed", changed, "has changed"),
                 ("a FIFO", fifo, "not a regular file"),
                 ("a folder", folder, "cannot be read"),
                 ("no study", not_a_study, "expected an object")]
        kept = self.path("kept.json")
        shutil.copy(paths[1], kept)
        for name, change, words in cases:
            with self.subTest(name):
                change()
                with self.assertRaises(ValueError) as raised:
                    results_file.read(merged_path)
                self.assertIn("settings.sources[1]", str(raised.exception))
                self.assertIn(words, str(raised.exception))
                # --report says so in one line and writes nothing.
                done = subprocess.run([sys.executable, os.path.join(TOOLS, "study.py"),
                                       "--report", merged_path], capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn("settings.sources[1]", done.stderr)
                if os.path.isdir(paths[1]):
                    os.rmdir(paths[1])
                elif os.path.lexists(paths[1]):
                    os.unlink(paths[1])
                shutil.copy(kept, paths[1])

    def test_an_input_compressed_since_the_merge_is_the_same_input(self):
        # A merge names its inputs by what they hold: packed for git later,
        # each is still the file it was merged from.
        paths, merged_path = self.merge_of_shards()
        before = verdicts(results_file.read(merged_path))
        for path in paths:
            with open(path, "rb") as f:
                text = f.read()
            with open(path, "wb") as f:
                f.write(gzip.compress(text))
        self.assertEqual(verdicts(results_file.read(merged_path)), before)

    def test_a_merge_read_through_a_link_from_another_folder_finds_its_inputs(self):
        _, merged_path = self.merge_of_shards()
        os.makedirs(self.path(os.path.join("lk", "deeper")))
        link = self.path(os.path.join("lk", "deeper", "latest.json"))
        os.symlink(merged_path, link)
        self.assertEqual(verdicts(results_file.read(link)),
                         verdicts(results_file.read(merged_path)))
        # And carried from through it, as a user points at the newest merge.
        single = self.write_parts([recorded_study()], self.path("single"))[0]
        done = subprocess.run([sys.executable, os.path.join(TOOLS, "study.py"), "--report",
                               single, "--carry-from", link], capture_output=True, text=True,
                              timeout=300)
        # Read through, its pairs are of one run each: nothing to carry.
        self.assertIn("no pair of several runs", done.stderr)

    def test_a_merge_of_a_study_in_progress_holds_it_to_its_journal(self):
        # A study killed outright: its file of the first stage, and a
        # journal line for each stage after it.
        whole = recorded_study()
        path = os.path.join(self.path("running"), "study.json")
        os.makedirs(os.path.dirname(path))
        running = saving.RunningFile(path)
        staged = copy.deepcopy(whole)
        staged.incomplete = "%s: 0 of %d timed pairs done" % (design.IN_PROGRESS,
                                                              len(whole.pairs))
        results = staged.pairs
        timed = [i for i, pair in enumerate(results) if pair.timed]
        for index in timed[:-1]:
            running.stage(staged, results, index)
        other = self.write_parts([measured_elsewhere(whole, "other", 21)], self.path("other"))[0]
        done = run_merge(path, other, "--out", self.path("out"))
        self.assertEqual(done.returncode, 1, done.stderr)  # made, and marked incomplete
        self.assertIn(design.IN_PROGRESS, done.stderr)
        merged_path = self.merged_file(self.path("out"))
        results_file.read(merged_path)
        # The journal grows by a stage: the input is no longer what was merged.
        running.stage(staged, results, timed[-1])
        running.close()
        with self.assertRaises(ValueError) as raised:
            results_file.read(merged_path)
        self.assertIn("has changed since the merge", str(raised.exception))

    def test_blocks_that_are_not_in_the_inputs_are_named(self):
        _, merged_path = self.merge_of_shards()
        good = read_data(merged_path)
        timed = next(i for i, pair in enumerate(good["pairs"]) if pair.get("blocks"))
        cases = [
            (set_in(["pairs", timed, "blocks", 0, "input"], 2), "but settings.sources has 2"),
            (set_in(["pairs", timed, "blocks", 0, "block"], 1), "not a block 1"),
            (set_in(["pairs", timed, "step"], "no such step"), "holds 0 blocks"),
            (set_in(["pairs", timed, "blocks", 0, "input"], -1), "input: -1 is below 0"),
            (set_in(["settings", "sources"], "part-1.json"), "settings.sources: expected a list"),
            (set_in(["settings", "sources", 0, "sha256"], 5), "sha256: expected a string"),
        ]
        for change, words in cases:
            with self.subTest(words):
                data = copy.deepcopy(good)
                change(data)
                write_data(merged_path, data)
                with self.assertRaises(ValueError) as raised:
                    results_file.read(merged_path)
                self.assertIn(words, str(raised.exception))


def planted(rng, truth, sizes, block_sd, noise=0.07):
    """A pair's rounds in blocks of `sizes`, each block moved by a normal
    effect of `block_sd`."""
    found = []
    for n in sizes:
        effect = rng.gauss(0, block_sd)
        found.append([truth + effect + rng.gauss(0, noise) for _ in range(n)])
    return blocks.Blocked(found)


STAGES = (16, 16, 32, 64, 128)


class BlocksTest(unittest.TestCase):
    def test_one_block_without_a_level_is_the_one_sample_case_exactly(self):
        rng = random.Random(1)
        for n in (9, 40, 75):
            logs = [rng.gauss(0.01, 0.05) for _ in range(n)]
            for sample in (logs, blocks.Blocked([logs])):
                self.assertEqual(blocks.p_value(sample), signed_rank.p_value(logs))
                self.assertEqual(blocks.estimate_and_interval(sample, 0.99),
                                 signed_rank.estimate_and_interval(logs, 0.99))
            # With a level's tau^2, the block's own variance has it added.
            _, low, high, _ = blocks.estimate_and_interval(blocks.Blocked([logs]), 0.99, (0.01,))
            self.assertGreater(high - low, 2 * 2.5 * 0.1)

    def test_dersimonian_laird_by_hand(self):
        cases = [
            # summaries, their own tau^2, (estimate, variance) with it
            ([(0.0, 1.0), (2.0, 1.0)], 1.0, (1.0, 1.0)),  # Q = 2 over 1 df
            ([(1.0, 1.0), (1.0, 1.0)], 0.0, (1.0, 0.5)),  # agreeing: the fixed mean
            ([(0.0, 1.0), (3.0, 4.0)], 2.0, (1.0, 2.0)),  # Q = 1.8, c = 0.4
            ([(0.0, 1.0), (0.5, 1.0), (1.0, 1.0)], 0.0, (0.5, 1 / 3)),  # Q below its df
            ([(5.0, 2.0)], 0.0, (5.0, 2.0)),  # one block: its own
        ]
        for summaries, tau2, expected in cases:
            with self.subTest(summaries=summaries):
                summaries = [blocks.Summary(*summary) for summary in summaries]
                self.assertAlmostEqual(blocks.own_tau2(summaries), tau2)
                estimate, variance, _ = blocks.combine(summaries, tau2)
                self.assertAlmostEqual(estimate, expected[0])
                self.assertAlmostEqual(variance, expected[1])
        # Pooled over pairs: the numerators and denominators summed.
        pairs = [[blocks.Summary(0.0, 1.0), blocks.Summary(2.0, 1.0)],
                 [blocks.Summary(1.0, 1.0), blocks.Summary(1.0, 1.0)]]
        self.assertAlmostEqual(sum(blocks.excess(p)[0] for p in pairs) /
                               sum(blocks.excess(p)[1] for p in pairs), 0.0)

    def test_agreeing_blocks_give_the_rounds_width_and_disagreeing_ones_more(self):
        # A study of 30 pairs of five stages each, the level pooled over them.
        # Where it is 0 the interval is the rounds' own; measured from
        # blocks that agree, it is a little above 0 by chance, and widens the
        # intervals a little; from blocks that disagree, a lot.
        rng = random.Random(2)
        medians = []
        for block_sd in (0.0, 0.0, 0.03):
            samples = [planted(rng, 0.02, STAGES, block_sd) for _ in range(30)]
            level = blocks.pooled_excess(samples, 0) if len(medians) else 0.0
            widths = []
            for sample in samples:
                _, low, high, _ = blocks.estimate_and_interval(sample, 0.99, (level,))
                _, pooled_low, pooled_high, _ = signed_rank.estimate_and_interval(
                    [x for block in sample for x in block], 0.99)
                widths.append((high - low) / (pooled_high - pooled_low))
            medians.append(statistics.median(widths))
        self.assertLess(abs(medians[0] - 1), 0.05, medians)
        self.assertLess(medians[1], 1.3, medians)
        self.assertGreater(medians[2], 2, medians)

    def test_a_block_too_small_to_read_joins_the_one_before(self):
        rng = random.Random(4)
        big = [rng.gauss(0, 0.05) for _ in range(16)]
        small = [rng.gauss(0, 0.05) for _ in range(3)]
        for sample, joined in ((blocks.Blocked([big, small]), big + small),
                               (blocks.Blocked([small, big]), small + big)):
            with self.subTest(first=len(sample[0])):
                self.assertEqual(blocks.size(sample), 19)
                self.assertEqual(blocks.estimate_and_interval(sample, 0.95),
                                 signed_rank.estimate_and_interval(joined, 0.95))

    def test_interval_and_p_value_agree_and_cover_a_planted_spread(self):
        # 40 pairs a study, each of five stages moved by 1.5% (sd of the log)
        # and, as two runs, each run moved by 1%: pooled over the pairs, the
        # levels are measured and the intervals keep their level, where one
        # sample of all the rounds misses far more often (the test of the test).
        rng = random.Random(3)
        covered = pooled_covered = trials = 0
        for _ in range(6):
            truths = [rng.choice((0.0, 0.01, 0.03)) for _ in range(40)]
            samples = []
            for truth in truths:
                runs = [planted(rng, truth + rng.gauss(0, 0.01), STAGES, 0.015)
                        for _ in range(2)]
                samples.append(blocks.Blocked(runs))
            stages = blocks.pooled_excess(samples, 0)
            runs = blocks.pooled_excess(samples, 1, (stages,))
            self.assertLess(abs(math.sqrt(stages) - 0.015), 0.006, math.sqrt(stages))
            for truth, sample in zip(truths, samples):
                _, low, high, _ = blocks.estimate_and_interval(sample, 0.95, (stages, runs))
                covered += low <= truth <= high
                everything = [x for run in sample for block in run for x in block]
                _, low, high, _ = signed_rank.estimate_and_interval(everything, 0.95)
                pooled_covered += low <= truth <= high
                trials += 1
                p = blocks.p_value(sample, (stages, runs))
                for alpha in (0.05, 0.01):
                    _, low, high = fd.interval([(1.0, sample)], alpha, (stages, runs))
                    self.assertEqual(low > 0 or high < 0, p <= alpha, (p, low, high))
        self.assertGreaterEqual(covered / trials, 0.93)
        self.assertLess(pooled_covered / trials, 0.8)


if __name__ == "__main__":
    unittest.main()
