"""The verdicts' error rates on simulated noise, seeded: identical programs
called different anywhere in the report at most 5% of the time, real 3% and
5% differences decided in the right direction, intervals that cover, a
drift warning that keeps its false-alarm rate; and the sequential design as
compare.py runs it."""

import json
import random
import unittest

from heapbench.accuracy import simulation
from heapbench.statistics import sequential, stats
from support import WithStubs, run_compare

NOISE = 0.03  # per run and phase, as the targets are stated


class ErrorRateTest(unittest.TestCase):
    # Enough trials that removing the correction over the phases (about 7%
    # of identical comparisons then call a difference) or the spending over
    # the looks (about 8%) fails the 5% check; with both in place it is
    # about 2%.
    TRIALS = 1000

    def test_identical_programs_are_called_different_at_most_5_percent(self):
        rates = simulation.rates(noise=NOISE, trials=self.TRIALS, seed=21)
        self.assertLessEqual(rates.any_difference, 0.05, rates)
        self.assertGreaterEqual(rates.all_covered, 0.95, rates)
        self.assertLessEqual(rates.false_drift, 0.05, rates)

    def test_a_3_percent_difference_is_decided_four_times_in_five(self):
        rates = simulation.rates(deletemax_ratio=0.97, noise=NOISE, trials=600, seed=22)
        self.assertGreaterEqual(rates.right["DeleteMax"], 0.80, rates)
        self.assertEqual(rates.wrong["DeleteMax"], 0.0, rates)
        self.assertEqual(rates.wrong["Total"], 0.0, rates)
        self.assertGreaterEqual(rates.all_covered, 0.95, rates)

    def test_a_5_percent_difference_is_decided_nineteen_times_in_twenty(self):
        rates = simulation.rates(insert_ratio=1.05, noise=NOISE, trials=300, seed=23)
        self.assertGreaterEqual(rates.right["Insert"], 0.95, rates)
        self.assertEqual(rates.wrong["Insert"], 0.0, rates)
        # A large difference stops early: about half the budget's rounds.
        rates = simulation.rates(deletemax_ratio=0.95, insert_ratio=0.95, noise=NOISE,
                                 trials=200, seed=24)
        self.assertLessEqual(rates.mean_rounds, 2 * sequential.FIRST_LOOK, rates)

    def test_the_drift_warning_keeps_its_false_alarm_rate(self):
        for rounds in (8, 16, 32):
            with self.subTest(rounds=rounds):
                rates = simulation.rates(noise=NOISE, trials=300, seed=25, rounds=rounds)
                self.assertLessEqual(rates.false_drift, 0.05, rates)


class DesignTest(unittest.TestCase):
    def test_the_looks_spend_at_most_the_family_error(self):
        spent = sum(sequential.family_alpha(rounds, True)
                    for rounds in sequential.planned_looks())
        # The look off the plan at the budget's end spends the next share.
        spent += sequential.family_alpha(sequential.MAX_ROUNDS + 1, True)
        self.assertLessEqual(spent, sequential.ALPHA + 1e-12)
        cases = [(16, 0.25), (20, 0.5), (32, 0.5), (33, 0.125), (64, 0.125), (100, 0.0625)]
        for rounds, share in cases:
            with self.subTest(rounds=rounds):
                self.assertAlmostEqual(sequential.family_alpha(rounds, True),
                                       sequential.ALPHA * share)
        self.assertEqual(sequential.family_alpha(20, False), sequential.ALPHA)


class LookTest(unittest.TestCase):
    def test_a_phase_keeps_the_verdict_of_the_look_that_decided_it(self):
        # Insert is 20% faster in the first 16 rounds and 20% slower in the
        # next 16; DeleteMax is noise throughout. The look at 16 decides
        # Insert, and so it stays, though all 32 rounds would not.
        rng = random.Random(4)
        runs = []
        for round_number in range(33):
            truth = simulation.true_ratios(0.8 if round_number <= 16 else 1.25, 1.0)
            runs += [simulation._run(rng, round_number, label, 0.1, truth) for label in "AB"]
        found = stats.ratios(runs, 0.02, sequential_design=True)
        self.assertEqual(found["Insert"].verdict, "faster")
        self.assertEqual(found["Insert"].decided_after, 16)
        self.assertIsNone(found["DeleteMax"].decided_after)
        fixed = stats.ratios(runs, 0.02, sequential_design=False)
        self.assertNotEqual(fixed["Insert"].verdict, "faster")


class DefaultRunTest(WithStubs):
    def test_rounds_go_on_until_every_phase_is_decided(self):
        # Equal programs without noise: equivalent at the first look.
        a, b = self.stubs.make(), self.stubs.make()
        out = self.path("r.json")
        result = run_compare("--json", out, a, b)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("every phase decided at the look after 16 rounds", result.stdout)
        self.assertIn("95% for all phases together", result.stdout)
        with open(out) as f:
            document = json.load(f)
        self.assertEqual(len(document["runs"]), 2 * 17)
        self.assertTrue(document["settings"]["sequential"])
        again = run_compare("analyze", out)
        self.assertEqual(again.stdout, result.stdout)

    def test_the_budget_ends_the_rounds(self):
        # 20% noise: nothing is decided at 16 rounds, and the budget, about
        # one round's time, has long been spent by then.
        a, b = self.stubs.make(noise=0.2), self.stubs.make(noise=0.2)
        result = run_compare("--budget", "0.05", a, b)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, r"the time budget of 0\.05 s was spent after \d rounds")
        self.assertRegex(result.stdout, r"Differences under ±[0-9.]+% not resolved|No interval")

if __name__ == "__main__":
    unittest.main()
