"""How the study shares its time: when a pair stops, which pair a free CPU
takes, and, by simulation of whole studies with the scheduler in the loop,
that the error control holds however the time is shared."""

import heapq
import math
import random
import unittest

from heapbench.statistics import allocation, false_discovery as fd, sequential


def looks_of(logs, spending=allocation.STUDY_SPENDING):
    return [(share, logs[:n]) for n, share in sequential.looks_taken(len(logs), True, spending)]


class JudgeTest(unittest.TestCase):
    def test_a_pair_stops_once_resolved_at_its_last_look_or_out_of_time(self):
        cases = [
            # spread per round, rounds, level, out of time, why it stops (None: go on)
            (0.005, 16, 0.05, False, "DeleteMax resolved to ±1% at the look after 16 rounds"),
            (0.05, 16, 0.05, False, None),
            (0.05, 16, 0.05, True, "the study's time ran out after 16 rounds"),
            (0.02, 64, 0.05, False, "DeleteMax resolved"),
            # The study-wide level decides: the same rounds at a stricter one go on.
            (0.02, 64, 0.0005, False, None),
            (0.02, 128, 0.0005, False, "DeleteMax resolved"),
            # Resolved wins over the time, also at a look off the plan.
            (0.005, 20, 0.05, True, "DeleteMax resolved to ±1% at the look after 20 rounds"),
            (0.5, 1024, 0.05, False, "the last planned look, after 1024 rounds"),
        ]
        for spread, rounds, alpha, late, why in cases:
            with self.subTest(spread=spread, rounds=rounds, alpha=alpha, late=late):
                rng = random.Random(3)
                logs = [-0.05 + rng.gauss(0, spread) for _ in range(rounds)]
                width, reason = allocation.judge(looks_of(logs), rounds, alpha, 0.01, late)
                _, low, high = fd.interval(looks_of(logs), alpha)
                self.assertAlmostEqual(width, fd.half_width(low, high))
                if why is None:
                    self.assertIsNone(reason)
                else:
                    self.assertTrue(reason and reason.startswith(why), reason)

    def test_a_stage_runs_to_the_next_planned_look(self):
        for rounds, look in ((0, 16), (16, 32), (17, 32), (500, 512), (512, 1024), (1024, None)):
            with self.subTest(rounds=rounds):
                self.assertEqual(allocation.next_look(rounds), look)

    def test_the_level_counts_the_hypotheses_not_yet_tested(self):
        # 3 of 30 called: Benjamini-Yekutieli's 3 x 0.05 / 30; none called:
        # Bonferroni's 0.05 / 30.
        self.assertAlmostEqual(allocation.study_alpha([0.001] * 3, 30), 0.005)
        self.assertAlmostEqual(allocation.study_alpha([0.5] * 3, 30), 0.05 / 30)

    def test_the_spending_spends_late_and_at_most_all(self):
        self.assertIsNone(sequential.check_spending(list(allocation.STUDY_SPENDING)))
        self.assertEqual(max(allocation.STUDY_SPENDING), allocation.STUDY_SPENDING[4])
        self.assertEqual(sequential.planned_looks()[4], 256)


class RankTest(unittest.TestCase):
    def test_unmeasured_first_then_the_ladder_widest_first_then_across(self):
        standings = {
            "across, wide": allocation.Standing(first=False, rounds=32, half_width=0.09),
            "ladder, narrow": allocation.Standing(first=True, rounds=64, half_width=0.012),
            "not yet measured, across": allocation.Standing(first=False),
            "calibration, wide": allocation.Standing(first=True, rounds=32, half_width=0.03),
            "across, narrow": allocation.Standing(first=False, rounds=64, half_width=0.015),
        }
        order = sorted(standings, key=lambda name: allocation.rank(standings[name]))
        self.assertEqual(order, ["not yet measured, across", "calibration, wide",
                                 "ladder, narrow", "across, wide", "across, narrow"])


def simulate_study(rng, truths, first, cpus, budget, resolution, noise):
    """One study of pairs with true log ratios `truths`, timed in stages on
    `cpus` simulated CPUs, a round costing one unit of time, `budget` units
    in all, with the allocator's own rules. Returns each pair's looks."""
    standings = [allocation.Standing(first=f) for f in first]
    logs = [[] for _ in truths]
    p_values = {}
    hypotheses = len(truths)
    waiting = list(range(len(truths)))
    free = [(0.0, cpu) for cpu in range(cpus)]  # (when it comes free, CPU)
    heapq.heapify(free)
    while waiting:
        now, cpu = heapq.heappop(free)
        index = min(waiting, key=lambda i: (allocation.rank(standings[i]), i))
        waiting.remove(index)
        standing = standings[index]
        if standing.rounds and now >= budget:
            standing.stopped = allocation.Stop.out_of_time(standing.rounds)
            heapq.heappush(free, (now, cpu))
            continue
        target = allocation.next_look(standing.rounds)
        rounds = target - standing.rounds
        if standing.rounds:
            rounds = min(rounds, max(1, math.ceil(budget - now)))
        logs[index] += [truths[index] + rng.gauss(0, noise) for _ in range(rounds)]
        done = len(logs[index])
        looks = looks_of(logs[index])
        p_values[index] = fd.sequential_p(looks)
        alpha = allocation.study_alpha(list(p_values.values()), hypotheses)
        width, why = allocation.judge(looks, done, alpha, resolution, now + rounds >= budget)
        standing.rounds, standing.half_width, standing.stopped = done, width, why
        if why is None:
            waiting.append(index)
        heapq.heappush(free, (now + rounds, cpu))
    return [looks_of(each) for each in logs]


class SimulatedStudyTest(unittest.TestCase):
    """Whole studies, the scheduler in the loop: 30 pairs, 12 of them of no
    difference (3 calibration pairs among them), 18 of 2-6%, under noise of
    7% a round, on 4 CPUs, the time short enough that some pairs stay
    unresolved. Every decision the allocator makes looks at the data."""

    def test_false_discoveries_and_missed_coverage_stay_within_the_rate(self):
        rng = random.Random(5)
        truths = [0.0] * 12 + [rng.choice((0.02, 0.03, 0.04, 0.06)) for _ in range(18)]
        first = [i < 3 or i >= 12 and i % 3 for i in range(30)]  # calibration, ladder, across
        trials, false_share, miss_share, called_true, calibration_called = 60, [], [], 0, 0
        resolved = 0
        for _ in range(trials):
            hypotheses = simulate_study(rng, truths, first, cpus=4, budget=30 * 80 / 4,
                                        resolution=0.03, noise=0.07)
            p_values = [fd.sequential_p(looks) for looks in hypotheses]
            called, alpha = fd.study_levels(p_values)
            false = sum(1 for i in called if truths[i] == 0)
            calibration_called += sum(1 for i in called if i < 3)
            misses = 0
            for i in called:
                _, low, high = fd.interval(hypotheses[i], alpha)
                misses += not low <= truths[i] <= high
            for looks in hypotheses:
                _, low, high = fd.interval(looks, alpha)
                resolved += fd.half_width(low, high) <= 0.03
            false_share.append(false / max(1, len(called)))
            miss_share.append(misses / max(1, len(called)))
            called_true += len(called) - false
        self.assertLessEqual(sum(false_share) / trials, 0.05)
        self.assertLessEqual(sum(miss_share) / trials, 0.05)
        self.assertLessEqual(calibration_called / (3 * trials), 0.05)
        # Not vacuous: most real differences are called, and the time was
        # short enough that not every pair resolved.
        self.assertGreater(called_true / (18 * trials), 0.5)
        self.assertTrue(0.3 < resolved / (30 * trials) < 0.95, resolved / (30 * trials))

    def test_no_stopping_rule_beats_the_union_bound(self):
        # A pair's p-value is the least over the looks it took, so the worst
        # any rule can do, however it shares the time, is to take every
        # planned look. Of pairs with no difference, that calls at most 5%.
        rng = random.Random(9)
        for spending in (allocation.STUDY_SPENDING, sequential.SPENDING):
            with self.subTest(spending=spending[:5]):
                trials, called = 1500, 0
                for _ in range(trials):
                    logs = [rng.gauss(0, 0.07) for _ in range(sequential.MAX_ROUNDS)]
                    looks = [(share, logs[:n]) for n, share in
                             sequential.looks_taken(len(logs), True, spending)]
                    called += fd.sequential_p(looks) <= 0.05
                self.assertLessEqual(called / trials, 0.05)
                self.assertGreater(called / trials, 0.005)  # the bound is not far off

    def test_the_late_spending_reaches_the_resolution_sooner(self):
        # At 256 rounds of 5% noise, the study's spending gives intervals
        # some 30% narrower on average than the runner's at the same level
        # (any one sample may differ: an interval is the looks' intersection).
        rng = random.Random(2)
        spendings = (allocation.STUDY_SPENDING, sequential.SPENDING)
        widths = [0.0, 0.0]
        for _ in range(100):
            logs = [rng.gauss(0, 0.05) for _ in range(256)]
            for i, spending in enumerate(spendings):
                widths[i] += fd.half_width(*fd.interval(looks_of(logs, spending), 0.02)[1:])
        self.assertLess(widths[0], 0.8 * widths[1], widths)

if __name__ == "__main__":
    unittest.main()
