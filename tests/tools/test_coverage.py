"""Whether the study's intervals cover at their level, by simulation at the
levels the committed runs measure (heapbench.accuracy.coverage), against
the reading the study used before (normal quantiles, block variances and a
pair's own run level taken as known), which must fall short where the
audit found it short: a check that the old reading passes proves nothing."""

import contextlib
import dataclasses
import io
import math
import random
import statistics
import unittest

from heapbench.accuracy import coverage
from heapbench.accuracy.coverage import Case
from heapbench.cli import coverage as coverage_cli
from heapbench.statistics import blocks, chi_square, signed_rank, student_t


def old_interval(values, confidence, levels, carried=None):
    """The reading before: each block's variance from its signed-rank
    interval as if known, a pair's own run level as if known, a normal
    interval, and nothing carried."""

    def summarise(sample, level):
        if blocks.depth(sample) <= 1:
            found = []
            for block in sample:
                estimate, low, high, cover = signed_rank.estimate_and_interval(
                    sorted(block), blocks.BLOCK_CONFIDENCE)
                z = statistics.NormalDist().inv_cdf((1 + cover) / 2)
                found.append(blocks.Summary(estimate, ((high - low) / (2 * z)) ** 2))
        else:
            found = [summarise(block, level - 1) for block in sample]
        tau2 = blocks.level_at(levels, level).tau2
        if level >= 1:
            tau2 = max(tau2, blocks.own_tau2(found))
        estimate, variance, _ = blocks.combine(found, tau2)
        return blocks.Summary(estimate, variance)
    estimate, variance, _ = summarise(values, blocks.depth(values) - 1)
    spread = statistics.NormalDist().inv_cdf((1 + confidence) / 2) * math.sqrt(variance)
    return estimate, estimate - spread, estimate + spread, confidence


def read_by_levels(values, confidence, levels, at_level):
    """An interval read level by level, `at_level(summaries, level)` giving
    the Summary of each pair's blocks at a level."""
    def summarise(sample):
        level = blocks.depth(sample) - 1
        found = (blocks.level_summaries(sample, levels) if level == 0
                 else [summarise(block) for block in sample])
        return at_level(found, level)
    estimate, variance, df = summarise(values)
    spread = student_t.quantile(confidence, df) * math.sqrt(variance)
    return estimate, estimate - spread, estimate + spread, confidence


# Every pair read at the pooled levels, taken as known.
pooled_interval = coverage.pooled_as_known


def switch_interval(values, confidence, levels, carried=None):
    """The reading before partial pooling: at the run and boot levels, and
    at the stage level where its stages disagree (Cochran's Q, p < 0.001),
    a pair whose own DerSimonian-Laird tau^2 exceeds the pool's takes its
    own, under Hartung and Knapp's t with k - 1 degrees of freedom; every
    other pair the pool, taken as known."""
    def at_level(found, level):
        tau2 = blocks.level_at(levels, level).tau2
        own = blocks.own_tau2(found)
        if (level >= 1 or blocks.disagrees(found, tau2)) and own > tau2:
            combined = blocks.combine(found, own)
            weights = [1 / (s.variance + own) for s in found]
            spread = sum(w * (s.estimate - combined.estimate) ** 2
                         for w, s in zip(weights, found)) / (len(found) - 1)
            return blocks.Summary(combined.estimate, combined.variance * max(1.0, spread),
                                  len(found) - 1)
        return blocks.combine(found, tau2)
    return read_by_levels(values, confidence, levels, at_level)


# Stages alone, no run level and no pair of its own: pairs of 64 rounds,
# whose few stages' variances weigh them most unevenly.
STAGES_ONLY = dataclasses.replace(coverage.MEASURED, run_sd=0.0, shifted=0, stages=(16, 16, 32))


class StudentTTest(unittest.TestCase):
    def test_quantiles_against_scipy(self):
        try:
            from scipy import stats
        except ImportError:
            self.skipTest("scipy is not installed: no oracle for the t quantiles")
        for confidence in (0.5, 0.95, 0.992, 0.9996):
            for df in (0.7, 1, 2, 3.5, 12, 124.5, 5000):
                with self.subTest(confidence=confidence, df=df):
                    expected = stats.t.ppf((1 + confidence) / 2, df)
                    self.assertLess(abs(student_t.quantile(confidence, df) / expected - 1),
                                    1e-8)
                    t = stats.t.ppf(0.9, df)
                    self.assertAlmostEqual(student_t.cdf(t, df), 0.9, delta=1e-9)

    def test_by_hand(self):
        # One degree of freedom is Cauchy: tan(pi c / 2); infinitely many, normal.
        self.assertAlmostEqual(student_t.quantile(0.95, 1), math.tan(math.pi * 0.475), places=9)
        self.assertEqual(student_t.quantile(0.95, math.inf),
                         statistics.NormalDist().inv_cdf(0.975))
        for bad in ((0.0, 3), (1.0, 3), (0.95, 0), (0.95, -1)):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                student_t.quantile(*bad)


class WelchTest(unittest.TestCase):
    # R 4.2's t.test(second, first) (Welch's by default), its interval and df.
    ORACLE = [
        ("equal sizes", [1.0, 2.0, 3.0, 4.0], [2.0, 4.0, 6.0, 9.0],
         (2.75, -1.72992543305, 7.22992543305, 4.08363574985)),
        ("unequal sizes and spreads", [0.1, -0.2, 0.05, 0.0, 0.12, -0.07],
         [0.9, 1.7, 0.4, 1.1], (1.025, 0.185216085011, 1.864783914989, 3.199823618187)),
    ]

    def test_against_r(self):
        for why, first, second, (estimate, low, high, df) in self.ORACLE:
            with self.subTest(why):
                found = student_t.welch(first, second, 0.95)
                for got, expected in zip(found, (estimate, low, high, df)):
                    self.assertAlmostEqual(got, expected, places=5)

    def test_no_interval_without_two_values_a_side_or_any_spread(self):
        for first, second in (([1.0], [1.0, 2.0]), ([1.0, 2.0], []), ([3.0, 3.0], [1.0, 1.0])):
            with self.subTest(first=first, second=second):
                self.assertIsNone(student_t.welch(first, second, 0.95))

    def test_covers_blocks_whose_sides_spread_unlike(self):
        # Six blocks a side as bench/idle_busy.sh runs them, and fewer busy ones
        # spreading three times as much: pooling one variance (or a normal
        # quantile) falls short there, Welch's does not.
        rng = random.Random(7)
        for idle, busy, busy_sd in ((6, 6, 1.0), (6, 6, 3.0), (8, 4, 3.0)):
            with self.subTest(idle=idle, busy=busy, busy_sd=busy_sd):
                trials, covered = 3000, 0
                for _ in range(trials):
                    first = [rng.gauss(0, 1) for _ in range(idle)]
                    second = [rng.gauss(0.5, busy_sd) for _ in range(busy)]
                    found = student_t.welch(first, second, 0.95)
                    covered += found.low <= 0.5 <= found.high
                self.assertGreater(covered / trials, 0.94)
                self.assertLess(covered / trials, 0.965)


class ChiSquareTest(unittest.TestCase):
    def test_upper_tail_against_scipy_and_by_hand(self):
        # Two degrees of freedom: exp(-x / 2) exactly.
        for value in (0.1, 2.0, 30.0):
            self.assertAlmostEqual(chi_square.above(value, 2), math.exp(-value / 2), places=12)
        self.assertEqual(chi_square.above(0.0, 3), 1.0)
        with self.assertRaises(ValueError):
            chi_square.above(1.0, 0)
        try:
            from scipy import stats
        except ImportError:
            self.skipTest("scipy is not installed: no oracle for the chi-square tail")
        for freedom in (1, 3, 4.5, 32, 200):
            for value in (0.01, 1.0, 5.0, 20.0, 80.0, 400.0):
                with self.subTest(freedom=freedom, value=value):
                    expected = stats.chi2.sf(value, freedom)
                    self.assertLess(abs(chi_square.above(value, freedom) - expected),
                                    1e-12 + 1e-9 * expected)


    def test_quantile_inverts_the_tail(self):
        # (probability, degrees of freedom, value from the tables)
        cases = [(0.05, 1, 0.0039321), (0.95, 10, 18.307), (0.05, 4, 0.71072),
                 (0.5, 2, 2 * math.log(2))]
        for probability, freedom, value in cases:
            with self.subTest(probability=probability, freedom=freedom):
                found = chi_square.quantile(probability, freedom)
                self.assertAlmostEqual(found, value, delta=1e-4 * value)
                self.assertAlmostEqual(chi_square.above(found, freedom), 1 - probability,
                                       places=10)
        with self.assertRaises(ValueError):
            chi_square.quantile(1.0, 3)


class HeterogeneityTest(unittest.TestCase):
    def test_two_blocks_by_hand(self):
        # Two blocks of variance v, d apart: Q(tau^2) = d^2 / (2 (v + tau^2)),
        # so the bound is d^2 / (2 q) - v, q chi^2_1's 5% quantile.
        v, d = 1e-4, 0.05
        pair = [blocks.Summary(0.0, v, math.inf), blocks.Summary(d, v, math.inf)]
        tau2, bound, p = blocks.heterogeneity(pair)
        q = chi_square.quantile(0.05, 1)
        self.assertAlmostEqual(bound, d * d / (2 * q) - v, delta=1e-9 * bound)
        self.assertAlmostEqual(tau2, d * d / 2 - v, places=12)
        self.assertAlmostEqual(p, chi_square.above(d * d / (2 * v), 1), places=12)
        # Blocks that agree within their errors bound nothing above 0.
        self.assertEqual(blocks.heterogeneity([blocks.Summary(0.0, v), blocks.Summary(1e-4, v)]
                                              )[1], 0.0)

    def test_the_bound_covers_the_level(self):
        # Eight blocks of unequal errors at a level of 0.01: the 95% upper
        # bound lies above it in 95% of samples, and the test finds the level
        # more often than at 5%.
        rng = random.Random(4)
        cases = [(0.0, 0.0), (0.01, 0.95)]
        for sd, least in cases:
            with self.subTest(sd=sd):
                above = found = 0
                for _ in range(2000):
                    errors = [rng.uniform(0.003, 0.01) for _ in range(8)]
                    sample = [blocks.Summary(rng.gauss(0, sd) + rng.gauss(0, e), e * e)
                              for e in errors]
                    _, bound, p = blocks.heterogeneity(sample)
                    above += bound >= sd * sd
                    found += p < 0.05
                if sd:
                    self.assertGreater(above / 2000, least - 0.015)
                    self.assertLess(above / 2000, least + 0.015)
                    self.assertGreater(found / 2000, 0.5)
                else:
                    self.assertAlmostEqual(found / 2000, 0.05, delta=0.015)


class CoverageTest(unittest.TestCase):
    """Each case at the measured levels, read by the study and by the old
    reading, from the same simulated studies."""

    CASES = {
        # name: (case, machine, runs, studies)
        "stages only": (Case.ONE_RUN, STAGES_ONLY, 1, 300),
        "one run": (Case.ONE_RUN, coverage.MEASURED, 1, 80),
        "one run, carried": (Case.CARRIED, coverage.MEASURED, 1, 80),
        "a merge of two": (Case.MERGE, coverage.MEASURED, 2, 80),
    }
    LEVELS = (0.95, 0.992)

    @classmethod
    def setUpClass(cls):
        cls.found = {}
        for name, (case, machine, runs, studies) in cls.CASES.items():
            for reading, method in (("new", blocks.estimate_and_interval),
                                    ("old", old_interval)):
                cls.found[name, reading] = coverage.coverages(
                    case, machine, cls.LEVELS, studies, runs=runs, method=method)

    def test_each_case_covers_its_level_where_the_old_reading_did_not(self):
        for name in ("stages only", "one run, carried"):
            for new, old in zip(self.found[name, "new"], self.found[name, "old"]):
                with self.subTest(name, confidence=new.confidence):
                    self.assertGreaterEqual(new.covered, new.confidence - 0.005, new)
                    # The old reading of stages alone fell short at 95%, less so beyond.
                    if name != "stages only" or new.confidence == 0.95:
                        self.assertLess(old.covered, old.confidence - 0.005, old)

    def test_a_pair_with_a_run_level_of_its_own_covers_more_than_before(self):
        # Not yet at its level (docs/noise.md says by how much): from two
        # runs, its own level is often below the pooled one and not used.
        for name in ("one run, carried", "a merge of two"):
            for new, old in zip(self.found[name, "new"], self.found[name, "old"]):
                with self.subTest(name, confidence=new.confidence):
                    self.assertGreater(new.covered_shifted, old.covered_shifted + 0.02)

    def test_one_run_alone_does_not_cover_the_next_and_carrying_widens_it(self):
        alone, carried = self.found["one run", "new"][0], self.found["one run, carried", "new"][0]
        self.assertLess(alone.covered, alone.confidence - 0.005)
        self.assertGreater(carried.half_width, alone.half_width)


class BootsTest(unittest.TestCase):
    def test_runs_on_three_boots_cover_with_the_boot_as_a_block_and_fall_short_without(self):
        # The same simulated runs read nested in their boots, as a merge of
        # runs that name their boots is, and flat, as every run its own
        # block: flat, the boots' effects are only part of the runs' spread.
        machine = coverage.THREE_BOOTS
        rng = random.Random(1)
        hits = {(reading, confidence): 0 for reading in ("nested", "flat")
                for confidence in (0.95, 0.992)}
        count = 0
        for _ in range(80):
            nested = coverage._boots(rng, machine)
            flat = [blocks.Blocked(run for boot in sample for run in boot) for sample in nested]
            count += machine.pairs - machine.shifted
            for reading, samples in (("nested", nested), ("flat", flat)):
                levels = coverage.levels_of(samples)
                for sample in samples[machine.shifted:]:
                    for confidence in (0.95, 0.992):
                        _, low, high, _ = blocks.estimate_and_interval(sample, confidence,
                                                                       levels)
                        hits[reading, confidence] += low <= 0 <= high
        for confidence in (0.95, 0.992):
            with self.subTest(confidence=confidence):
                self.assertGreaterEqual(hits["nested", confidence] / count, confidence - 0.005)
        self.assertLess(hits["flat", 0.95] / count, 0.95 - 0.015)

    def test_a_run_on_a_new_boot_carries_the_boots_level_and_the_runs(self):
        # Rounds as steady as on 2027-01-03, where the levels between runs
        # and boots are most of a run's error: the runs' spread read flat
        # holds too little of the boots' level.
        machine = dataclasses.replace(coverage.THREE_BOOTS, round_sd=0.04)
        rng = random.Random(1)
        hits = {"nested": 0, "flat": 0}
        count = 0
        for _ in range(60):
            earlier = coverage._boots(rng, machine)
            flat = [blocks.Blocked(run for boot in sample for run in boot) for sample in earlier]
            carried = {"nested": blocks.boot_carried_levels(earlier,
                                                            coverage.levels_of(earlier)[:2])[1],
                       "flat": blocks.carried_levels(flat, coverage.levels_of(flat)[:1])[1]}
            run = coverage._run(rng, machine, coverage._boot_effects(rng, machine))
            levels = coverage.levels_of(run)
            for pair in range(machine.shifted, machine.pairs):
                count += 1
                for reading, levels_carried in carried.items():
                    _, low, high, _ = blocks.estimate_and_interval(run[pair], 0.95, levels,
                                                                   levels_carried[pair])
                    hits[reading] += low <= 0 <= high
        self.assertGreaterEqual(hits["nested"] / count, 0.945)
        self.assertGreater(hits["nested"] / count, hits["flat"] / count + 0.015)


class PartialPoolingTest(unittest.TestCase):
    """Merges of eight runs on three boots at the noise page's levels, four
    pairs of forty whose boots move by 1.4% of their own, read three ways
    from the same simulated studies: pooled (every pair at the pool, taken
    as known), the switch (a pair's own level wherever its estimate is above
    the pool's), and partially pooled (the study's)."""

    LEVEL = 0.9906  # the level of most of the answer's cells

    @classmethod
    def setUpClass(cls):
        machine = coverage.NOISE_PAGE_THREE_BOOTS
        rng = random.Random(11)
        cls.widths = {reading: [] for reading in ("new", "switch", "pooled")}
        cls.moving = {reading: [0, 0] for reading in cls.widths}
        for _ in range(60):
            samples = coverage._boots(rng, machine)
            levels = coverage.levels_of(samples)
            for pair, sample in enumerate(samples):
                for reading, method in (("new", blocks.estimate_and_interval),
                                        ("switch", switch_interval),
                                        ("pooled", pooled_interval)):
                    _, low, high, _ = method(sample, cls.LEVEL, levels)
                    if pair < machine.shifted:
                        cls.moving[reading][0] += low <= 0 <= high
                        cls.moving[reading][1] += 1
                    else:
                        cls.widths[reading].append((math.exp(high) - math.exp(low)) / 2)

    def test_steady_pairs_stay_near_the_pooled_width_where_the_switch_widened_a_third(self):
        pooled = statistics.median(self.widths["pooled"])
        self.assertLess(statistics.median(self.widths["new"]), 1.6 * pooled)

        def wide(reading):
            return sum(w > 3 * pooled for w in self.widths[reading]) / len(self.widths[reading])
        # The switch read a third of them from their own three boots, at
        # t with two degrees of freedom; partially pooled, a few whose boots
        # spread most by chance are wide, none as wide.
        self.assertLess(wide("new"), 0.10)
        self.assertGreater(wide("switch"), 0.20)
        self.assertLess(max(self.widths["new"]), 0.6 * max(self.widths["switch"]))

    def test_pairs_whose_boots_move_are_covered_more_than_by_the_switch(self):
        def covered(reading):
            hits, count = self.moving[reading]
            return hits / count
        self.assertLess(covered("switch"), self.LEVEL - 0.015)
        self.assertLess(covered("pooled"), self.LEVEL - 0.1)
        self.assertGreater(covered("new"), covered("switch") + 0.01)


class MostCoveredTest(unittest.TestCase):
    """The most any reading can cover of the pairs whose boots move, with
    the steady pairs' median half-width held: no other way of choosing
    which half of the steady pairs gets that width covers more."""

    @classmethod
    def setUpClass(cls):
        machine = dataclasses.replace(coverage.NOISE_PAGE_THREE_BOOTS, shifted_boot_sd=0.02)
        simulated = coverage.simulated(Case.BOOTS, machine, (0.9906,), 40, seed=3)
        cls.pairs = [[(shifted, q, error, 1.5 * (interval[2] - interval[0]))
                      for shifted, q, error, pooled in study
                      for interval in [coverage._interval(pooled, 0.9906)]]
                     for study in simulated.bound]
        cls.found = coverage.most_covered(0.9906, 1.5, [simulated])

    def covered_on(self, narrow):
        """The moving pairs covered by a reading 1.5 times the pooled width
        on the steady pairs' half `narrow(q, rank)` picks, everywhere else
        covering all."""
        steady = sorted(q for study in self.pairs for shifted, q, _, _ in study if not shifted)
        hits = count = 0
        for study in self.pairs:
            for shifted, q, error, allowed in study:
                if shifted:
                    count += 1
                    rank = sum(s < q for s in steady) / len(steady)
                    hits += error <= allowed if narrow(q, rank) else 1
        return hits / count

    def test_no_other_half_of_the_steady_pairs_covers_more(self):
        rng = random.Random(4)
        lowest = self.covered_on(lambda q, rank: rank < 0.5)
        self.assertAlmostEqual(self.found.most, lowest, delta=0.005)
        others = {"the highest spreads": self.covered_on(lambda q, rank: rank >= 0.5),
                  "the middle": self.covered_on(lambda q, rank: 0.25 <= rank < 0.75),
                  "a random half": self.covered_on(lambda q, rank: rng.random() < 0.5)}
        for name, share in others.items():
            with self.subTest(name):
                self.assertGreater(self.found.most, share + 0.01)
        # A reading that widens with the spread, with no step, covers less.
        self.assertLessEqual(self.found.growing, self.found.most)
        self.assertLess(self.found.most, 1.0)

    def test_a_study_without_both_kinds_of_pair_or_without_boots_is_refused(self):
        for case, machine in ((Case.BOOTS, dataclasses.replace(coverage.NOISE_PAGE, shifted=0)),
                              (Case.BOOTS, dataclasses.replace(coverage.NOISE_PAGE, shifted=40)),
                              (Case.ONE_RUN, coverage.NOISE_PAGE)):
            simulated = coverage.simulated(case, machine, (0.9906,), 1)
            with self.assertRaises(ValueError):
                coverage.most_covered(0.9906, 1.5, [simulated])


class UnlikeStagesTest(unittest.TestCase):
    def test_pairs_whose_stages_disagree_take_their_own_level_and_leave_the_pool(self):
        like = dataclasses.replace(coverage.UNLIKE_STAGES, shifted_stage_sd=None)
        unlike = coverage.coverage(Case.ONE_RUN, coverage.UNLIKE_STAGES, 0.95, studies=20)
        alone = coverage.coverage(Case.ONE_RUN, like, 0.95, studies=20)
        # The other pairs keep the width they have among like pairs...
        self.assertLess(unlike.half_width, 1.2 * alone.half_width)
        self.assertGreaterEqual(unlike.covered, 0.945)
        # ...and the four cover their own stages.
        self.assertGreaterEqual(unlike.covered_shifted, 0.93)
        # The old reading gave every pair the pooled level: the four missed.
        old = coverage.coverage(Case.ONE_RUN, coverage.UNLIKE_STAGES, 0.95, studies=20,
                                method=old_interval)
        self.assertLess(old.covered_shifted, 0.5)
        # And the old pool, all pairs summed, was the four's level for all.
        samples = coverage._run(random.Random(2), coverage.UNLIKE_STAGES)
        parts = [blocks.excess(blocks.level_summaries(sample, ())) for sample in samples]
        every = sum(t for t, _ in parts) / sum(b for _, b in parts)
        self.assertGreater(math.sqrt(every), 4 * math.sqrt(blocks.pooled_excess(samples, 0)))


    def test_a_quarter_of_unlike_pairs_does_not_set_the_pool(self):
        # As in the compilers run of 2027-01-03: 18 pairs of 72 whose stages
        # move by 2.16%, the others by 0.3%. Screened against the pool of
        # all pairs, few of the 18 stand out and the pool is 0.76% here;
        # against the median pair's own level, they leave it, and the pool
        # is the others' 0.3%.
        machine = dataclasses.replace(coverage.UNLIKE_STAGES, pairs=72, shifted=18,
                                      stage_sd=0.003, shifted_stage_sd=0.0216)
        samples = coverage._run(random.Random(5), machine)
        pool = math.sqrt(blocks.pooled_level(samples, 0).tau2)
        self.assertLess(pool, 0.0045)
        summaries = [blocks.level_summaries(sample, ()) for sample in samples]
        parts = [blocks.excess(found) for found in summaries]
        every = sum(t for t, _ in parts) / sum(b for _, b in parts)
        screened = [blocks.excess(found) for found in summaries
                    if not blocks.disagrees(found, every)]
        by_all = sum(t for t, _ in screened) / sum(b for _, b in screened)
        self.assertGreater(math.sqrt(by_all), 2.5 * pool)


class CarriedLevelsTest(unittest.TestCase):
    def test_the_pooled_level_and_each_pairs_own(self):
        rng = random.Random(3)
        machine = dataclasses.replace(coverage.MEASURED, run_sd=0.01, shift_sd=0.05, shifted=2)
        samples = coverage._runs(rng, machine, 5)
        pooled, own = blocks.carried_levels(samples, coverage.levels_of(samples)[:1])
        # 38 pairs at 0.01 and two at 0.05, which leave the pool.
        self.assertGreater(math.sqrt(pooled.tau2), 0.005)
        self.assertLess(math.sqrt(pooled.tau2), 0.02)
        self.assertTrue(math.isfinite(pooled.df) and pooled.df > 1)
        # Each carried level as the variance it adds: a t's scale^2 times
        # df / (df - 2).
        def variance(level):
            return level.tau2 * level.df / (level.df - 2)
        # The two carry far more than the pool, drawn toward it by a little:
        # five runs say much of a level five times the others'.
        for level in own[:2]:
            self.assertGreater(variance(level), 4 * pooled.tau2)
        # The others carry about the pool's, none its own at a chance spread.
        steady = [variance(level) / pooled.tau2 for level in own[2:]]
        self.assertLess(abs(math.log(statistics.median(steady))), math.log(1.5), steady)
        self.assertLess(max(steady), 8, steady)
        self.assertTrue(all(level.df >= 4 for level in own), own)
        # Pairs of one run each give no level.
        self.assertEqual(blocks.carried_levels(coverage._run(rng, machine), ())[0].tau2, 0.0)

    def test_a_level_above_the_pooled_one_by_chance_keeps_a_finite_interval(self):
        # No run level at all: a pair's posterior tau^2 is a long tail above
        # a tiny mean. Carried as an estimated variance (2 E^2 / Var degrees
        # of freedom) that gave far fewer than one, and an interval of one
        # run ran to 1e300 in the log; as the mixture it is, four at least.
        rng = random.Random(7)
        machine = dataclasses.replace(coverage.MEASURED, run_sd=0.0, shifted=0)
        samples = coverage._runs(rng, machine, 3)
        _, own = blocks.carried_levels(samples, coverage.levels_of(samples)[:1])
        self.assertTrue(all(level.df >= 4 for level in own), own)
        one_run = coverage._run(rng, machine)[0]
        for level in own:
            _, low, high, _ = blocks.estimate_and_interval(one_run, 0.999, (), level)
            self.assertLess(high - low, 0.2)


class CommandTest(unittest.TestCase):
    def run_command(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                status = coverage_cli.main(list(argv))
            except SystemExit as exit:
                status = exit.code
        return status, out.getvalue(), err.getvalue()

    def test_a_row_for_each_case_and_level_the_same_each_time(self):
        status, table, _ = self.run_command("--studies", "2", "--jobs", "2")
        self.assertEqual(status, 0)
        first, bounds = table.split("\n\n")
        rows = [line for line in first.splitlines()[2:] if line.startswith("| ")]
        self.assertEqual(len(rows), len(coverage_cli.ROWS) * len(coverage_cli.LEVELS))
        bound_rows = [line for line in bounds.splitlines()[2:] if line.startswith("| ")]
        self.assertEqual(len(bound_rows), len(coverage_cli.BOUND_ROWS))
        for row in rows + bound_rows:
            self.assertIn("| 2 |", row)  # two studies a case, one from each process
        self.assertEqual(self.run_command("--studies", "2", "--jobs", "2")[1], table)

    def test_a_wrong_option_is_refused_with_a_usage_line(self):
        for argv in (["--studies", "0"], ["--jobs", "0"], ["--bogus"]):
            with self.subTest(argv=argv):
                status, out, err = self.run_command(*argv)
                self.assertEqual(status, 2)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith("usage: "), err)


if __name__ == "__main__":
    unittest.main()
