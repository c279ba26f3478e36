"""How the study shares its time: when a pair stops, which pair a free CPU
takes, and, by simulation of whole studies with the scheduler in the loop,
that the error control holds however the time is shared."""

import heapq
import math
import random
import unittest

from heapbench.statistics import allocation, blocks, false_discovery as fd, sequential, signed_rank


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
    def test_unmeasured_first_then_by_tier_widest_first(self):
        standings = {
            "across, wide": allocation.Standing(tier=3, rounds=32, half_width=0.09),
            "unpin step, wide": allocation.Standing(tier=2, rounds=32, half_width=0.08),
            "node -> class, narrow": allocation.Standing(tier=1, rounds=64, half_width=0.012),
            "not yet measured, across": allocation.Standing(tier=3),
            "calibration, wide": allocation.Standing(tier=1, rounds=32, half_width=0.03),
            "across, narrow": allocation.Standing(tier=3, rounds=64, half_width=0.015),
        }
        order = sorted(standings, key=lambda name: allocation.rank(standings[name]))
        self.assertEqual(order, ["not yet measured, across", "calibration, wide",
                                 "node -> class, narrow", "unpin step, wide", "across, wide",
                                 "across, narrow"])


def staged_looks_of(logs, spending=allocation.STUDY_SPENDING):
    """The looks of a study's pair, each look's rounds in blocks of the
    stages they were measured in, as the study reads them."""
    found = []
    for n, share in sequential.looks_taken(len(logs), True, spending):
        stages = {}
        for position, value in enumerate(logs[:n], start=1):
            stages.setdefault(sequential.stage_of(position), []).append(value)
        found.append((share, blocks.Blocked(stages[stage] for stage in sorted(stages))))
    return found


class AsTheStudyReads:
    """The study's reading of its pairs: stages as random blocks, the
    levels' variance pooled over the pairs, each pair judged at its last look."""

    looks = staticmethod(staged_looks_of)

    @staticmethod
    def levels(all_looks):
        return (blocks.pooled_level([looks[-1][1] for looks in all_looks if looks], 0),)

    p = staticmethod(fd.sequential_p)
    interval = staticmethod(fd.interval)
    judge = staticmethod(allocation.judge)


class AsItWas:
    """The reading the study had before: every round of a look one sample,
    a pair's p-value the least over its looks, its interval their
    intersection. Kept to show what a planted spread between stages does
    to it, the test of the test."""

    looks = staticmethod(looks_of)

    @staticmethod
    def levels(_all_looks):
        return ()

    @staticmethod
    def p(looks, _levels=()):
        return min([1.0] + [signed_rank.p_value(logs) / share for share, logs in looks if logs])

    @staticmethod
    def interval(looks, alpha, _levels=()):
        low, high, estimate = -math.inf, math.inf, math.nan
        for share, logs in looks:
            estimate, look_low, look_high, _ = signed_rank.estimate_and_interval(
                logs, 1 - alpha * share)
            low, high = max(low, look_low), min(high, look_high)
        if low > high:
            _, low, high, _ = signed_rank.estimate_and_interval(
                looks[-1][1], 1 - alpha * looks[-1][0])
        return estimate, low, high

    @classmethod
    def judge(cls, looks, done, alpha, resolution, out_of_time, levels=()):
        """The allocator's rule on the intersected interval: a pair goes on
        while it is wider than `resolution`, has rounds left and time."""
        _, why = allocation.judge(looks, done, alpha, resolution, out_of_time, levels)
        width = fd.half_width(*cls.interval(looks, alpha)[1:])
        if width > resolution and done < sequential.MAX_ROUNDS and not out_of_time:
            return width, None
        return width, why or "resolved"


def simulate_study(rng, truths, first, cpus, budget, resolution, noise, stage_sd=0.0,
                   reading=AsTheStudyReads):
    """One study of pairs with true log ratios `truths`, timed in stages on
    `cpus` simulated CPUs, a round costing one unit of time, `budget` units
    in all, with the allocator's own rules. Each stage moves its pair's
    ratio by a normal effect of `stage_sd` (another CPU, another time).
    Returns each pair's looks and the levels' variance, as `reading` reads them."""
    standings = [allocation.Standing(tier=1 if f else 3) for f in first]
    logs = [[] for _ in truths]
    looks = {}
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
        effect = rng.gauss(0, stage_sd)
        logs[index] += [truths[index] + effect + rng.gauss(0, noise) for _ in range(rounds)]
        done = len(logs[index])
        looks[index] = reading.looks(logs[index])
        levels = reading.levels(list(looks.values()))
        alpha = allocation.study_alpha([reading.p(each, levels) for each in looks.values()],
                                       hypotheses)
        width, why = reading.judge(looks[index], done, alpha, resolution,
                                   now + rounds >= budget, levels)
        standing.rounds, standing.half_width, standing.stopped = done, width, why
        if why is None:
            waiting.append(index)
        heapq.heappush(free, (now + rounds, cpu))
    every = [reading.looks(each) for each in logs]
    return every, reading.levels(every)


def judge_study(truths, hypotheses, levels, reading, resolution):
    """(called, false discoveries, called intervals that miss, intervals of
    every pair that miss, pairs resolved) of one simulated study."""
    p_values = [reading.p(looks, levels) for looks in hypotheses]
    called, alpha = fd.study_levels(p_values)
    intervals = [reading.interval(looks, alpha, levels) for looks in hypotheses]
    misses = [not low <= truth <= high for truth, (_, low, high) in zip(truths, intervals)]
    return (called, sum(1 for i in called if truths[i] == 0), sum(misses[i] for i in called),
            sum(misses), sum(fd.half_width(low, high) <= resolution for _, low, high in intervals))


class SimulatedStudyTest(unittest.TestCase):
    """Whole studies, the scheduler in the loop: 30 pairs, 12 of them of no
    difference (3 calibration pairs among them), 18 of 2-6%, under noise of
    7% a round, on 4 CPUs, the time short enough that some pairs stay
    unresolved. Every decision the allocator makes looks at the data."""

    def setUp(self):
        self.rng = random.Random(5)
        self.truths = [0.0] * 12 + [self.rng.choice((0.02, 0.03, 0.04, 0.06))
                                    for _ in range(18)]
        self.first = [i < 3 or i >= 12 and i % 3 for i in range(30)]  # calibration, ladder, across

    def simulate(self, trials, reading, stage_sd=0.0, noise=0.07, rounds=80, resolution=0.03):
        """Shares over `trials` studies of about `rounds` rounds a pair: of
        false discoveries among those called, of called intervals that miss,
        of all pairs' intervals that miss, of calibration pairs called, of
        real differences called, of pairs resolved to `resolution`."""
        false_share, miss_share, every_miss, calibration, real, resolved = [], [], 0, 0, 0, 0
        for _ in range(trials):
            hypotheses, levels = simulate_study(
                self.rng, self.truths, self.first, cpus=4, budget=30 * rounds / 4,
                resolution=resolution, noise=noise, stage_sd=stage_sd, reading=reading)
            called, false, misses, missed, done = judge_study(self.truths, hypotheses, levels,
                                                              reading, resolution)
            false_share.append(false / max(1, len(called)))
            miss_share.append(misses / max(1, len(called)))
            every_miss += missed
            calibration += sum(1 for i in called if i < 3)
            real += len(called) - false
            resolved += done
        pairs = len(self.truths) * trials
        return {"false": sum(false_share) / trials, "called miss": sum(miss_share) / trials,
                "miss": every_miss / pairs, "calibration": calibration / (3 * trials),
                "real": real / (18 * trials), "resolved": resolved / pairs}

    def test_false_discoveries_and_missed_coverage_stay_within_the_rate(self):
        found = self.simulate(60, AsTheStudyReads)
        self.assertLessEqual(found["false"], 0.05, found)
        self.assertLessEqual(found["called miss"], 0.05, found)
        self.assertLessEqual(found["calibration"], 0.05, found)
        # Not vacuous: most real differences are called, and the time was
        # short enough that not every pair resolved.
        self.assertGreater(found["real"], 0.5, found)
        self.assertTrue(0.3 < found["resolved"] < 0.95, found)

    def test_a_spread_between_stages_widens_the_intervals_and_not_the_errors(self):
        # As on this machine: 5% noise a round, pairs of some 300 rounds
        # after ±1%, and each stage moving its pair's ratio by 1.5% (sd of
        # the log, about twice what this machine's stages do, docs/noise.md).
        # Read as one sample with its looks intersected, the intervals miss
        # their true value far more often than their level allows (the test
        # of the test); with the stages as random blocks they keep it, and
        # the error control holds.
        scenario = dict(stage_sd=0.015, noise=0.05, rounds=300, resolution=0.01)
        before = self.simulate(10, AsItWas, **scenario)
        self.assertGreater(before["miss"], 0.15, before)
        found = self.simulate(20, AsTheStudyReads, **scenario)
        self.assertLessEqual(found["miss"], 0.05, found)
        self.assertLessEqual(found["false"], 0.05, found)
        self.assertLessEqual(found["called miss"], 0.05, found)
        self.assertLessEqual(found["calibration"], 0.05, found)
        self.assertGreater(found["real"], 0.3, found)

    def test_no_stopping_rule_beats_the_union_bound(self):
        # A pair is judged at the look it stopped at, so the worst any rule
        # can do, however it shares the time, is to stop at the first look
        # that calls a difference. Of pairs with no difference, that calls
        # at most 5%.
        rng = random.Random(9)
        for spending in (allocation.STUDY_SPENDING, sequential.SPENDING):
            with self.subTest(spending=spending[:5]):
                trials, called = 1500, 0
                for _ in range(trials):
                    logs = [rng.gauss(0, 0.07) for _ in range(sequential.MAX_ROUNDS)]
                    looks = [(share, logs[:n]) for n, share in
                             sequential.looks_taken(len(logs), True, spending)]
                    called += any(fd.sequential_p(looks[:j + 1]) <= 0.05
                                  for j in range(len(looks)))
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
