"""The study's error control: the Benjamini-Hochberg procedure, sequential
p-values, and intervals that agree with their verdicts, down to the share
of false discoveries in simulated studies."""

import math
import random
import unittest

from heapbench.statistics import false_discovery as fd, sequential, signed_rank


class DiscoveriesTest(unittest.TestCase):
    def test_the_step_up_procedure(self):
        cases = [
            # p-values, q, the indices called
            ([0.01, 0.04, 0.03, 0.005], 0.05, {0, 1, 2, 3}),
            ([0.01, 0.02, 0.03, 0.5], 0.05, {0, 1, 2}),
            # Step-up: all four at 0.04 pass at rank 4 though none passes at rank 1.
            ([0.04, 0.04, 0.04, 0.04], 0.05, {0, 1, 2, 3}),
            # Not step-down: the largest rank that passes counts, gaps below it too.
            ([0.02, 0.3, 0.001, 0.039], 0.05, {0, 2}),
            ([0.3, 0.6, 0.9], 0.05, set()),
            ([0.0125, 0.5, 0.5, 0.5], 0.05, {0}),  # exactly at q/m is called
            ([0.0126, 0.5, 0.5, 0.5], 0.05, set()),
            ([], 0.05, set()),
        ]
        for p_values, q, called in cases:
            with self.subTest(p_values):
                self.assertEqual(fd.discoveries(p_values, q), called)

    def test_the_intervals_level_follows_the_discoveries(self):
        for called, m, alpha in ((10, 40, 0.0125), (0, 40, 0.05 / 40), (40, 40, 0.05),
                                 (0, 0, 0.05)):
            with self.subTest(called=called, m=m):
                self.assertAlmostEqual(fd.adjusted_alpha(called, m), alpha)


class SequentialTest(unittest.TestCase):
    def test_a_pair_is_judged_at_its_last_look_divided_by_its_share(self):
        random.seed(4)
        first = [random.gauss(0.02, 0.03) for _ in range(16)]
        both = first + [random.gauss(0.02, 0.03) for _ in range(16)]
        looks = [(0.25, first), (0.5, both)]
        self.assertAlmostEqual(fd.sequential_p(looks),
                               min(1.0, signed_rank.p_value(both) / 0.5))
        self.assertEqual(fd.sequential_p([(0.25, [])]), 1.0)
        self.assertEqual(fd.sequential_p([]), 1.0)

    def test_the_estimate_lies_within_its_interval_however_the_looks_disagree(self):
        # A ratio that drifts within a run: each look's interval holds at
        # its level, but their intersection would leave out the last
        # look's own estimate. The last look's interval keeps it.
        rng = random.Random(8)
        logs = [rng.gauss(0.0, 0.01) for _ in range(64)] + \
            [rng.gauss(0.04, 0.01) for _ in range(192)]
        looks = [(share, logs[:n]) for n, share in sequential.looks_taken(256, True)]
        for alpha in (0.05, 0.05 / 120):
            estimate, low, high = fd.interval(looks, alpha)
            _, last_low, last_high, _ = signed_rank.estimate_and_interval(
                logs, 1 - alpha * looks[-1][0])
            with self.subTest(alpha=alpha):
                self.assertTrue(low <= estimate <= high, (low, estimate, high))
                self.assertEqual((low, high), (last_low, last_high))

    def test_the_interval_excludes_1_exactly_when_the_p_value_is_at_most_alpha(self):
        random.seed(7)
        for trial in range(300):
            shift = random.choice((0.0, 0.01, 0.02, 0.05))
            rounds = random.choice((9, 16, 23, 40, 64, 75))
            logs = [random.gauss(shift, 0.04) for _ in range(rounds)]
            looks = [(share, logs[:n]) for n, share in sequential.looks_taken(rounds, True)]
            p = fd.sequential_p(looks)
            for alpha in (0.05, 0.01, 0.05 / 120):
                _, low, high = fd.interval(looks, alpha)
                with self.subTest(trial=trial, alpha=alpha):
                    self.assertEqual(low > 0 or high < 0, p <= alpha, (p, low, high))


class SimulatedStudyTest(unittest.TestCase):
    """Studies of 40 hypotheses, 24 of them true differences of 2-6% and 16
    of none, under noise of 7% per round, each pair sequential and stopped
    at its budget: the share of false discoveries among those called, and
    of intervals called that miss their true value, average at most 5%."""

    def test_false_discoveries_and_false_coverage_stay_within_the_rate(self):
        rng = random.Random(11)
        truths = [0.0] * 16 + [rng.choice((0.02, 0.03, 0.04, 0.06)) for _ in range(24)]
        false_share, miss_share, called_true = [], [], 0
        for _ in range(150):
            hypotheses = []
            for truth in truths:
                rounds = rng.randint(30, 45)
                logs = [truth + rng.gauss(0, 0.07) for _ in range(rounds)]
                hypotheses.append([(share, logs[:n])
                                   for n, share in sequential.looks_taken(rounds, True)])
            p_values = [fd.sequential_p(looks) for looks in hypotheses]
            called, alpha = fd.study_levels(p_values)
            false = sum(1 for i in called if truths[i] == 0)
            misses = 0
            for i in called:
                _, low, high = fd.interval(hypotheses[i], alpha)
                misses += not low <= truths[i] <= high
            false_share.append(false / max(1, len(called)))
            miss_share.append(misses / max(1, len(called)))
            called_true += len(called) - false
        self.assertLessEqual(sum(false_share) / len(false_share), 0.05)
        self.assertLessEqual(sum(miss_share) / len(miss_share), 0.05)
        # And it is not vacuous: many real differences are called (each
        # pair is judged at its last look, off the plan here, at the share
        # of the next planned look).
        self.assertGreater(called_true / (150 * 24), 0.4)

    def test_half_width_of_a_ratio_interval(self):
        self.assertAlmostEqual(fd.half_width(math.log(0.99), math.log(1.01)), 0.01)
        self.assertEqual(fd.half_width(-math.inf, 0.1), math.inf)


if __name__ == "__main__":
    unittest.main()
