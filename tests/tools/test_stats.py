"""The statistics: the schedule's balance, the interval, verdicts, outliers, drift."""

import math
import random
import unittest

from heapbench import schedule, stats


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


def exact_interval(values):
    """The plain sign-test interval, for comparison with the interpolated one."""
    ordered = sorted(values)
    n = len(ordered)
    k, coverage = stats.sign_test_rank(n)
    if k == 0:
        return -math.inf, math.inf, 0.0
    return ordered[k - 1], ordered[n - k], coverage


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
                rank, got = stats.sign_test_rank(n)
                self.assertEqual(rank, k)
                self.assertAlmostEqual(got, coverage, places=12)

    def test_interval_lies_between_adjacent_order_statistics(self):
        values = [10, 3, 7, 1, 9, 2, 8, 4, 6, 5]  # n = 10: k = 2, between x(2)..x(3)
        low, high, coverage = stats.median_interval(values)
        self.assertTrue(2 < low < 3, low)
        self.assertTrue(8 < high < 9, high)
        self.assertEqual(coverage, 0.95)
        self.assertEqual(stats.median_interval([1, 2, 3]), (-math.inf, math.inf, 0.0))

    @staticmethod
    def simulate(interval, n, effect, noise=0.02, trials=3000, seed=7):
        """Share of trials whose interval excludes 0 (decides "slower") and
        share that covers the true centre; the same draws for every n."""
        rng = random.Random(seed)
        decided = covered = 0
        for _ in range(trials):
            draws = [effect + rng.gauss(0, noise) for _ in range(24)][:n]
            low, high, _ = interval(draws)
            decided += low > 0
            covered += low <= effect <= high
        return decided / trials, covered / trials

    def test_coverage_is_95_percent_at_every_n(self):
        for n in range(6, 21):
            with self.subTest(n=n):
                _, covered = self.simulate(stats.median_interval, n, effect=0.0)
                self.assertAlmostEqual(covered, 0.95, delta=0.015)

    def test_more_rounds_never_decide_less_often(self):
        # A program 2% slower with 2% noise per round.
        rates = [self.simulate(stats.median_interval, n, math.log(1.02))[0] for n in range(6, 21)]
        for n, (before, after) in enumerate(zip(rates, rates[1:]), start=6):
            with self.subTest(n=n):
                self.assertGreaterEqual(after, before - 0.01, rates)
        # The plain sign-test interval does not hold this: from 6 to 8 rounds
        # its coverage jumps from 96.9% to 99.2% and it decides less often.
        six, eight = (self.simulate(exact_interval, n, math.log(1.02))[0] for n in (6, 8))
        self.assertLess(eight, six - 0.05)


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


if __name__ == "__main__":
    unittest.main()
