"""The statistics: the schedule's balance, the interval, verdicts, outliers, drift."""

import dataclasses
import math
import os
import random
import unittest

from heapbench.measure import schedule
from heapbench.output import export
from heapbench.statistics import disturbance, rank_sum, signed_rank, stats

RESULTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "bench", "results")


class ScheduleTest(unittest.TestCase):
    def test_every_four_rounds_are_balanced(self):
        for rounds in (4, 8, 16, 20):
            with self.subTest(rounds=rounds):
                sequence = [label for r in range(rounds) for label in schedule.round_order(r)]
                firsts = [schedule.round_order(r)[0] for r in range(rounds)]
                self.assertEqual(firsts.count("A"), rounds // 2)
                # Equal mean position in time: a linear drift cancels.
                positions = {label: sum(i for i, l in enumerate(sequence) if l == label)
                             for label in "AB"}
                self.assertEqual(positions["A"], positions["B"])

    def test_a_huge_schedule_is_made_as_it_is_needed(self):
        slots = schedule.schedule(10 ** 12)
        self.assertEqual([next(slots) for _ in range(3)],
                         [(0, ("A", "B")), (1, ("A", "B")), (2, ("B", "A"))])

    def test_pattern_is_abba_baab_after_one_warmup(self):
        rounds = list(schedule.schedule(4))
        self.assertEqual(rounds[0], (0, ("A", "B")))
        self.assertEqual("".join("".join(order) for _, order in rounds[1:]), "ABBABAAB")


def brute_force(values, confidence):
    """The signed-rank interval the plain way: every sign pattern counted for
    the rank, every Walsh average formed."""
    n = len(values)
    totals = [sum(rank for rank in range(1, n + 1) if pattern >> (rank - 1) & 1)
              for pattern in range(2 ** n)]
    k = 0
    while k + 1 <= n * (n + 1) // 4 and \
            1 - 2 * sum(t <= k for t in totals) / 2 ** n >= confidence:
        k += 1
    averages = sorted((x + y) / 2 for i, x in enumerate(values) for y in values[i:])
    middle = len(averages) // 2
    estimate = averages[middle] if len(averages) % 2 else \
        (averages[middle - 1] + averages[middle]) / 2
    if k == 0:
        return estimate, -math.inf, math.inf
    return estimate, averages[k - 1], averages[-k]


def brute_force_p(values):
    """The signed-rank p-value the plain way: every Walsh average formed and
    compared with 0 (one of exactly 0 on both sides), every sign pattern
    counted for the tail."""
    n = len(values)
    averages = [(x + y) / 2 for i, x in enumerate(values) for y in values[i:]]
    smaller = min(sum(a <= 0 for a in averages), sum(a >= 0 for a in averages))
    totals = [sum(rank for rank in range(1, n + 1) if pattern >> (rank - 1) & 1)
              for pattern in range(2 ** n)]
    return min(1.0, 2 * sum(t <= smaller for t in totals) / 2 ** n)


def null_distribution(n):
    """{T: how many sign patterns give it}, built up one rank at a time."""
    counts = {0: 1}
    for rank in range(1, n + 1):
        grown = dict(counts)
        for value, count in counts.items():
            grown[value + rank] = grown.get(value + rank, 0) + count
        counts = grown
    return counts


class IntervalTest(unittest.TestCase):
    # The two-sided 5% critical values of the signed-rank statistic T from
    # the published tables: the interval's ends are the Walsh averages of
    # rank T + 1 from either end.
    CRITICAL = {6: 0, 7: 2, 8: 3, 9: 5, 10: 8, 11: 10, 12: 13, 13: 17, 14: 21, 15: 25, 16: 29,
                17: 34, 18: 40, 19: 46, 20: 52, 25: 89, 30: 137}

    def test_ranks_match_the_published_tables(self):
        for n, critical in self.CRITICAL.items():
            with self.subTest(n=n):
                self.assertEqual(signed_rank.interval_rank(n, 0.95)[0], critical + 1)
        self.assertEqual(signed_rank.interval_rank(5, 0.95), (0, 0.0))

    def test_the_normal_tail_takes_over_where_the_exact_one_stops(self):
        n = signed_rank.EXACT_UP_TO
        exact = signed_rank.interval_rank(n, 0.95)[0]
        mean, sd = n * (n + 1) / 4, math.sqrt(n * (n + 1) * (2 * n + 1) / 24)
        self.assertLessEqual(abs(exact - (mean + 0.5 - 1.959964 * sd)), 2)

    def test_estimate_and_interval_against_the_plain_computation(self):
        rng = random.Random(5)
        cases = [("10 values, 95%", [rng.gauss(0, 1) for _ in range(10)], 0.95),
                 ("13 values with ties, 98.3%", [round(rng.gauss(0, 1), 1) for _ in range(13)],
                  1 - 0.05 / 3),
                 ("9 values, all equal", [0.25] * 9, 0.95)]
        for name, values, confidence in cases:
            with self.subTest(name):
                want = brute_force(values, confidence)
                got = signed_rank.estimate_and_interval(values, confidence)[:3]
                for a, b in zip(got, want):
                    self.assertAlmostEqual(a, b, places=12)

    def test_p_values_of_ties_and_zeros_against_the_plain_computation(self):
        # Rounds whose log ratio is exactly 0 (both programs reported the
        # same time) and rounds that tie with each other, as recorded times
        # in the report's six digits give them.
        cases = [
            ("one exact zero among shifts", [0.0, 0.02, 0.03, 0.01, 0.04, 0.02, 0.05, 0.03]),
            ("three zeros and ties", [0.0, 0.0, 0.0, 0.01, 0.01, -0.01, 0.02, 0.02, 0.03]),
            ("every round ties at 0", [0.0] * 10),
            ("ties away from 0", [0.01] * 5 + [-0.01] * 2 + [0.02] * 3),
            ("one negative, one zero", [-0.03, 0.0, 0.01, 0.02, 0.02, 0.04, 0.01]),
        ]
        for name, values in cases:
            with self.subTest(name):
                self.assertAlmostEqual(signed_rank.p_value(values), brute_force_p(values),
                                       places=12)
                for confidence in (0.95, 0.99):
                    _, low, high, _ = signed_rank.estimate_and_interval(values, confidence)
                    self.assertEqual(low > 0 or high < 0,
                                     signed_rank.p_value(values) <= 1 - confidence, name)

    def test_no_difference_in_rounds_that_all_tie(self):
        for n in (6, 16, 61, 300):
            with self.subTest(n=n):
                self.assertEqual(signed_rank.p_value([0.0] * n), 1.0)
                self.assertEqual(signed_rank.estimate_and_interval([0.0] * n, 0.95)[:3],
                                 (0.0, 0.0, 0.0))

    def test_the_normal_tail_beyond_the_exact_limit_against_the_exact_one(self):
        # With its continuity correction the normal tail stays within about
        # 0.0014 of the exact one just past the limit; a correction taken the
        # wrong way misses by 0.0026 and more.
        for n in (signed_rank.EXACT_UP_TO + 1, 80):
            counts = null_distribution(n)
            total, tail = n * (n + 1) // 2, 0
            worst = 0.0
            for t in range(total // 2):
                tail += counts[t]
                worst = max(worst, abs(signed_rank.lower_tail(n, t) - tail / 2 ** n))
            with self.subTest(n=n):
                self.assertLess(worst, 0.0018)

    def test_order_statistics_of_large_samples_without_forming_the_averages(self):
        rng = random.Random(6)
        values = sorted(rng.gauss(0, 1) for _ in range(signed_rank.DIRECT_UP_TO + 50))
        averages = sorted((x + y) / 2 for i, x in enumerate(values) for y in values[i:])
        for k in (1, 2, 1000, len(averages) // 2, len(averages) - 1, len(averages)):
            with self.subTest(k=k):
                self.assertEqual(signed_rank.walsh_order_statistic(values, k), averages[k - 1])

    @staticmethod
    def simulate(n, effect, confidence=0.95, noise=0.02, trials=2000, seed=7):
        """Share of trials whose interval excludes 0 (decides "slower") and
        share that covers the true centre; the same draws for every n."""
        rng = random.Random(seed)
        decided = covered = 0
        for _ in range(trials):
            draws = [effect + rng.gauss(0, noise) - rng.gauss(0, noise) for _ in range(24)][:n]
            _, low, high, _ = signed_rank.estimate_and_interval(draws, confidence)
            decided += low > 0
            covered += low <= effect <= high
        return decided / trials, covered / trials

    def test_coverage_holds_at_every_n(self):
        for n in range(7, 25):
            with self.subTest(n=n):
                _, covered = self.simulate(n, effect=0.0)
                self.assertGreaterEqual(covered, 0.95 - 0.015)
                self.assertLessEqual(covered, 0.95 + 0.03)

    def test_more_rounds_never_decide_less_often(self):
        # A program 2% slower with 2% noise per run.
        rates = [self.simulate(n, math.log(1.02))[0] for n in range(7, 25)]
        for n, (before, after) in enumerate(zip(rates, rates[1:]), start=7):
            with self.subTest(n=n):
                self.assertGreaterEqual(after, before - 0.015, rates)


class VerdictTest(unittest.TestCase):
    # (name, low, high, margin, verdict)
    CASES = [
        ("below the margin", 0.90, 0.95, 0.02, "faster"),
        ("below 1, partly inside the margin", 0.97, 0.99, 0.02, "faster"),
        ("above the margin", 1.05, 1.10, 0.02, "slower"),
        ("inside the margin", 0.99, 1.01, 0.02, "equivalent"),
        ("exactly the margin", 0.98, 1.02, 0.02, "equivalent"),
        ("straddling the lower edge", 0.97, 1.01, 0.02, "inconclusive"),
        ("straddling the upper edge", 0.99, 1.03, 0.02, "inconclusive"),
        ("wider than the margin", 0.90, 1.10, 0.02, "inconclusive"),
        ("no interval", -math.inf, math.inf, 0.02, "inconclusive"),
        # The margin reaches the verdict: 5% apart is a difference at ±2%
        # and equivalence at ±10%.
        ("5% faster, margin 2%", 0.94, 0.96, 0.02, "faster"),
        ("5% faster, margin 10%", 0.94, 0.96, 0.10, "equivalent"),
        ("5% slower, margin 10%", 1.04, 1.06, 0.10, "equivalent"),
        ("straddling 1, margin 10%", 0.97, 1.03, 0.10, "equivalent"),
        ("margin 0", 0.999, 1.001, 0.0, "inconclusive"),
    ]

    def test_verdicts(self):
        for name, low, high, margin, want in self.CASES:
            with self.subTest(name):
                self.assertEqual(stats.verdict(low, high, margin), want)

    def test_inconclusive_says_how_many_more_rounds(self):
        logs = [math.log(r) for r in (0.97, 1.05, 0.99, 1.03, 1.00, 1.04, 0.98, 1.02, 1.01, 0.96)]
        more = stats.rounds_to_decide(logs, 0.02)
        self.assertIsNotNone(more)
        self.assertGreater(more, 0)
        self.assertEqual(stats.rounds_to_decide(logs[:3], 0.02), 3)  # up to 6 first
        self.assertEqual(stats.rounds_to_decide(logs[:3], 0.02, 1 - 0.05 / 3), 4)

    def test_the_hint_decides_four_times_in_five_when_followed(self):
        # A 3% difference with 3% noise per run: the hint after 10 rounds,
        # then that many more rounds, at the fixed design's confidence.
        rng = random.Random(11)
        confidence = 1 - 0.05 / 3
        decided = trials = 0
        for _ in range(400):
            draws = [math.log(0.97) + rng.gauss(0, 0.03) - rng.gauss(0, 0.03)
                     for _ in range(400)]
            more = stats.rounds_to_decide(draws[:10], 0.02, confidence)
            if more is None:
                continue
            _, _, high, _ = signed_rank.estimate_and_interval(draws[:10 + more], confidence)
            trials += 1
            decided += high < 0
        self.assertGreaterEqual(decided / trials, 0.7, (decided, trials))


class OutlierTest(unittest.TestCase):
    def test_far_values_are_flagged_and_kept(self):
        values = [1.00, 1.01, 0.99, 1.02, 0.98, 1.00, 3.00]
        self.assertEqual(stats.outliers(values), [6])
        self.assertEqual(stats.outliers([1.0] * 5), [])


class DriftTest(unittest.TestCase):
    @staticmethod
    def noisy(values, seed=3, noise=0.01):
        rng = random.Random(seed)
        return [v * (1 + rng.gauss(0, noise)) for v in values]

    CASES = [
        # (name, series, shifted)
        ("steady", [0.1] * 40, False),
        ("busier from round 28", [0.1] * 27 + [0.16] * 13, True),
        ("a linear trend of 1% a round", [0.1 * (1 + 0.01 * i) for i in range(40)], True),
        ("one outlier", [0.1] * 20 + [0.3] + [0.1] * 19, False),
        ("too few rounds to tell", [0.1] * 3 + [0.2] * 3, False),
    ]

    def test_shifts_beyond_the_noise_are_found(self):
        for name, series, shifted in self.CASES:
            with self.subTest(name):
                self.assertEqual(stats.halves_shift(self.noisy(series))[2], shifted)


class VocabularyTest(unittest.TestCase):
    """A misspelt phase or verdict fails where it is written."""

    def test_a_run_knows_only_its_phases(self):
        from heapbench.records.model import Run
        run = Run(round=1, warmup=False, label="A", program="/a", ok=True, insert=0.25,
                  deletemax=0.5, wall_seconds=1.0, max_rss_kib=None, exit_status=0,
                  signal=None, stdout="", stderr="", stdout_bytes=0, stderr_bytes=0,
                  error=None)
        for phase, seconds in (("Insert", 0.25), ("DeleteMax", 0.5), ("Total", 0.75)):
            with self.subTest(phase):
                self.assertEqual(run.seconds(phase), seconds)
        for wrong in ("deletemax", "Merge", "insert", ""):
            with self.subTest(wrong), self.assertRaises(ValueError):
                run.seconds(wrong)

    def test_verdicts_are_words_of_one_list(self):
        from heapbench.records.vocabulary import Verdict
        self.assertEqual(stats.verdict(0.90, 0.95, 0.02), Verdict.FASTER)
        self.assertEqual("%s" % stats.verdict(0.99, 1.01, 0.02), "equivalent")
        self.assertTrue(Verdict.SLOWER.is_difference)
        self.assertFalse(Verdict.EQUIVALENT.is_difference)
        with self.assertRaises(ValueError):
            Verdict("fastre")
        with self.assertRaises(AttributeError):
            Verdict.FASTRE  # noqa: B018 (the misspelling is the point)
        with self.assertRaises(ValueError):
            stats.Ratio(n=1, zero_times_excluded=0, median=1.0, low=0.9, high=1.1,
                        coverage=0.95, verdict="fastre", more_rounds=None)
        made = stats.Ratio(n=1, zero_times_excluded=0, median=1.0, low=0.9, high=1.1,
                           coverage=0.95, verdict="faster", more_rounds=None)
        self.assertIs(made.verdict, Verdict.FASTER)

    def test_drift_is_a_record_of_who_and_phase(self):
        drift = stats.Drift(who="B/A", phase=stats.Phase.TOTAL, first=1.0, second=1.1,
                            rounds=20)
        self.assertEqual(drift.what, "B/A Total")
        self.assertTrue(drift.of_ratio)
        self.assertFalse(dataclasses.replace(drift, who="A").of_ratio)


class DisturbanceTest(unittest.TestCase):
    """The rule on recorded runs: the operating system's account of each run
    (median 4-5 involuntary switches at raised priority, threshold 20)."""

    def rounds(self, name, change=None):
        document = export.read_json(os.path.join(RESULTS, name))
        pairs = stats.paired_rounds(document.runs)
        if change:
            change(pairs)
        return pairs

    def test_only_the_rounds_the_rule_names_are_disturbed(self):
        ordinary, with_one = "compare-2026-12-23.json", "compare-pin-node-gcc-o3-2026-12-23.json.gz"

        def switches(index, label, count):
            def change(pairs):
                run = pairs[index][0 if label == "A" else 1]
                pairs[index] = tuple(dataclasses.replace(r, involuntary_switches=count)
                                     if r is run else r for r in pairs[index])
            return change

        def major_fault(pairs):
            pairs[3] = (dataclasses.replace(pairs[3][0], major_faults=1), pairs[3][1])

        cases = [
            # (recorded file, a change to it, the rounds disturbed)
            ("an ordinary run, as recorded", ordinary, None, ()),
            ("a recorded run with one disturbed round", with_one, None, (14,)),
            ("one run just over the threshold", ordinary, switches(5, "B", 21), (6,)),
            ("one run at the threshold", ordinary, switches(5, "A", 20), ()),
            ("a major page fault", ordinary, major_fault, (4,)),
        ]
        for name, source, change, disturbed in cases:
            with self.subTest(name):
                judged = disturbance.judge(self.rounds(source, change))
                self.assertTrue(judged.recorded)
                self.assertEqual(judged.disturbed_rounds, disturbed)
        self.assertEqual(disturbance.judge(self.rounds(ordinary)).threshold, 20)

    def test_runs_recorded_before_resource_use_are_not_judged(self):
        judged = disturbance.judge(self.rounds("compare-2026-12-22.json"))
        self.assertFalse(judged.recorded)
        self.assertEqual(judged.disturbed_rounds, ())


def exact_rank(m, n, confidence):
    """The largest k with P(U <= k - 1) <= (1 - confidence) / 2 for the
    Mann-Whitney count U of two samples of m and n under no shift, from its
    exact distribution (built up one value at a time)."""
    # ways[i][j][u]: orderings of i x's and j y's with u pairs y < x.
    ways = [[None] * (n + 1) for _ in range(m + 1)]
    for i in range(m + 1):
        for j in range(n + 1):
            if i == 0 or j == 0:
                ways[i][j] = [1]
                continue
            # The largest value is an x (every y lies below it) or a y.
            with_x = [0] * j + ways[i - 1][j]
            with_y = ways[i][j - 1]
            size = max(len(with_x), len(with_y))
            ways[i][j] = [(with_x[u] if u < len(with_x) else 0) +
                          (with_y[u] if u < len(with_y) else 0) for u in range(size)]
    counts, total = ways[m][n], math.comb(m + n, n)
    k, tail = 0, 0
    while k < len(counts) and tail + counts[k] <= (1 - confidence) / 2 * total:
        tail += counts[k]
        k += 1
    return k


class StagesTest(unittest.TestCase):
    """A look's rounds in blocks of their stages: the runs' own record, or
    in files that recorded none, the planned looks of the study's design."""

    def test_blocks_by_stage(self):
        document = export.read_json(os.path.join(RESULTS,
                                                 "compare-clang-tail-dup-2026-12-23.json.gz"))
        runs = [run for run in document.runs if run.round <= 40]

        def staged(stage_of_round):
            return [dataclasses.replace(run, stage=stage_of_round(run.round)) for run in runs]

        cases = [
            # (runs, sequential design, stages from look to look, the sizes
            # of the last look's blocks)
            ("none recorded, a study's stages: by the planned looks", runs, True, True,
             [16, 16, 8]),
            ("none recorded, measured in one go", runs, True, False, [40]),
            ("none recorded, a fixed design: one block", runs, False, True, [40]),
            ("recorded: the runs' own", staged(lambda r: 0 if r < 10 else 1 + (r >= 30)),
             True, True, [9, 20, 11]),
            ("recorded, one stage across a look", staged(lambda r: 0), True, True, [40]),
        ]
        for name, these, sequential_design, by_looks, sizes in cases:
            with self.subTest(name):
                looks = stats.staged_looks(these, sequential_design, by_looks=by_looks)
                last = looks[-1][1]["DeleteMax"]
                self.assertEqual([len(block) for block in last], sizes)
                # The blocks hold the look's own rounds, in order.
                flat = stats.looks(these, sequential_design)[-1][1]["DeleteMax"]
                self.assertEqual([x for block in last for x in block], flat)


class RankSumTest(unittest.TestCase):
    def test_the_rank_of_the_ends_against_the_exact_distribution(self):
        for m, n, confidence in ((10, 10, 0.95), (12, 17, 0.95), (20, 20, 0.99),
                                 (25, 30, 1 - 0.05 / 9)):
            with self.subTest(m=m, n=n, confidence=confidence):
                # Never narrower than the exact interval, and at most two
                # differences wider at either end.
                self.assertIn(exact_rank(m, n, confidence) -
                              rank_sum.critical_rank(m, n, confidence), (0, 1, 2))
        self.assertEqual(rank_sum.critical_rank(9, 400, 0.95), 0)
        self.assertEqual(rank_sum.shift([0.1] * 9, [0.2] * 40, 0.95)[1:], (-math.inf, math.inf))

    def test_the_interval_covers_the_shift(self):
        rng = random.Random(11)
        trials, covered, excluded_zero = 600, 0, 0
        for _ in range(trials):
            before = [rng.gauss(-0.07, 0.1) for _ in range(40)]
            after = [rng.gauss(-0.05, 0.1) for _ in range(90)]
            _, low, high = rank_sum.shift(before, after, 0.95)
            covered += low <= 0.02 <= high
            excluded_zero += low > 0
        self.assertGreaterEqual(covered / trials, 0.93)
        self.assertLessEqual(covered / trials, 0.97)
        self.assertGreater(excluded_zero, 0)


if __name__ == "__main__":
    unittest.main()
