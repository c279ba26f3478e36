"""The signed-rank statistics against an independent oracle: SciPy's
wilcoxon for the p-values, and brute force (every Walsh average formed,
every sign pattern of the ranks counted) for the estimate, the interval's
ends and the tie rule, on a few hundred seeded random samples with ties and
zeros among them.

SciPy is needed only here: the tools themselves use the standard library
alone. When the Python running this has no SciPy, it runs again under
/usr/bin/python3 if that one has it (Debian's python3-scipy serves it);
when neither has, it exits 77, which CTest reports as skipped."""

import functools
import itertools
import math
import os
import random
import statistics
import subprocess
import sys
import unittest
import warnings

OTHER_PYTHON = "/usr/bin/python3"
SKIPPED = 77


def _find_scipy():
    try:
        import scipy.stats
        return scipy.stats
    except ImportError:
        pass
    if os.path.realpath(sys.executable) != os.path.realpath(OTHER_PYTHON) and \
            os.path.exists(OTHER_PYTHON) and subprocess.run(
                [OTHER_PYTHON, "-c", "import scipy.stats"], capture_output=True).returncode == 0:
        os.execv(OTHER_PYTHON, [OTHER_PYTHON, os.path.abspath(__file__)] + sys.argv[1:])
    print("skipped: no Python here can import scipy (on Debian: apt-get install python3-scipy)")
    sys.exit(SKIPPED)


if __name__ == "__main__":
    scipy_stats = _find_scipy()

from heapbench.statistics import signed_rank  # noqa: E402

CONFIDENCES = (0.90, 0.95, 0.99, 0.9725)


def walsh_averages(values):
    return sorted((values[i] + values[j]) / 2
                  for i in range(len(values)) for j in range(i, len(values)))


@functools.lru_cache(maxsize=None)
def null_counts(n):
    """How many of the 2^n sign patterns of the ranks 1..n give each value
    of T, the sum of the positive ranks: by enumerating them for small n,
    else by multiplying out prod (1 + x^r), each written out here anew."""
    total = n * (n + 1) // 2
    counts = [0] * (total + 1)
    if n <= 12:
        for signs in itertools.product((0, 1), repeat=n):
            counts[sum(rank for rank, sign in zip(range(1, n + 1), signs) if sign)] += 1
        return counts
    counts[0] = 1
    for rank in range(1, n + 1):
        counts = [counts[t] + (counts[t - rank] if t >= rank else 0) for t in range(total + 1)]
    return counts


@functools.lru_cache(maxsize=None)
def cumulative(n):
    return list(itertools.accumulate(null_counts(n)))


def exact_lower_tail(n, t):
    """P(T <= t) for the untied signed-rank statistic of n values."""
    return cumulative(n)[min(math.floor(t), n * (n + 1) // 2)] / 2 ** n if t >= 0 else 0.0


def exact_rank(n, confidence):
    """The largest k with P(T <= k - 1) <= (1 - c) / 2, or 0."""
    k = 0
    for candidate in range(1, n * (n + 1) // 2 + 1):
        if 2 * exact_lower_tail(n, candidate - 1) <= 1 - confidence:
            k = candidate
    return k


def samples(seed, count, sizes, kind):
    """`count` samples of sizes drawn from `sizes`: "continuous" (no ties),
    "ties of one sign" (the positive values rounded to 0.1, the negative
    ones not), "rounded" (to 0.1: ties, zeros, opposite values) or "small
    integers" (from -3 to 3: mostly ties and zeros)."""
    rng = random.Random(seed)
    for _ in range(count):
        n = rng.choice(sizes)
        shift = rng.choice((0.0, 0.2, 0.6))
        if kind == "continuous":
            yield [rng.gauss(shift, 1.0) for _ in range(n)]
        elif kind == "ties of one sign":
            drawn = (rng.gauss(shift, 1.0) for _ in range(n))
            yield [round(v, 1) + 0.05 if v > 0 else v for v in drawn]
        elif kind == "rounded":
            yield [round(rng.gauss(shift, 0.5), 1) for _ in range(n)]
        else:
            yield [rng.randint(-3, 3) for _ in range(n)]


def zero_averages(values):
    return sum(1 for w in walsh_averages(values) if w == 0)


class PValueTest(unittest.TestCase):
    def scipy_p(self, values, method):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # SciPy's note that a sample is small
            return scipy_stats.wilcoxon(values, method=method, correction=True).pvalue

    def test_without_ties_at_zero_the_p_value_is_scipys(self):
        # Exact up to the exact limit, normal with continuity correction
        # beyond it; ties away from 0 (same sign) leave the statistic whole.
        cases = [
            ("continuous, exact", "continuous", range(1, signed_rank.EXACT_UP_TO + 1), "exact"),
            ("continuous, normal", "continuous",
             range(signed_rank.EXACT_UP_TO + 1, 3 * signed_rank.EXACT_UP_TO), "approx"),
            ("ties of one sign, exact", "ties of one sign",
             range(5, signed_rank.EXACT_UP_TO + 1), "exact"),
        ]
        for name, kind, sizes, method in cases:
            checked = 0
            for i, values in enumerate(samples(len(name), 120, list(sizes), kind)):
                if zero_averages(values):
                    continue
                checked += 1
                with self.subTest(name, sample=i, n=len(values)):
                    self.assertAlmostEqual(signed_rank.p_value(values),
                                           self.scipy_p(values, method), delta=1e-9)
            self.assertGreater(checked, 20, name)

    def test_ties_at_zero_count_on_both_sides(self):
        # Where averages are 0 (zeros, or x and -x), the statistic is the
        # smaller of the counts at most 0 and at least 0, each 0 counted on
        # both sides: SciPy's zero-splitting statistic plus half the zeros,
        # read in the untied null distribution.
        checked = 0
        for kind in ("rounded", "small integers"):
            for i, values in enumerate(samples(len(kind), 150, list(range(1, 13)), kind)):
                zeros = zero_averages(values)
                if not zeros:
                    continue
                checked += 1
                averages = walsh_averages(values)
                t = min(sum(1 for w in averages if w <= 0), sum(1 for w in averages if w >= 0))
                with self.subTest(kind, sample=i, values=values):
                    if any(values):
                        with warnings.catch_warnings():
                            warnings.simplefilter("ignore")
                            split = scipy_stats.wilcoxon(values, zero_method="zsplit",
                                                         method="approx").statistic
                        self.assertAlmostEqual(t, split + zeros / 2, delta=1e-9)
                    expected = min(1.0, 2 * exact_lower_tail(len(values), t))
                    self.assertAlmostEqual(signed_rank.p_value(values), expected, delta=1e-12)
        self.assertGreater(checked, 100)

    def test_a_sample_of_zeros_says_nothing(self):
        for n in (1, 5, 80):
            with self.subTest(n=n):
                self.assertEqual(signed_rank.p_value([0.0] * n), 1.0)


class EstimateAndIntervalTest(unittest.TestCase):
    def test_the_estimate_is_the_median_of_every_walsh_average(self):
        # Both sides of DIRECT_UP_TO: the averages formed, and bisected for.
        sizes = [1, 2, 3, 7, 30, signed_rank.DIRECT_UP_TO, signed_rank.DIRECT_UP_TO + 1, 260]
        for kind in ("continuous", "rounded", "small integers"):
            for i, values in enumerate(samples(7, 40, sizes, kind)):
                with self.subTest(kind, sample=i, n=len(values)):
                    estimate = signed_rank.estimate_and_interval(values, 0.95)[0]
                    self.assertAlmostEqual(estimate, statistics.median(walsh_averages(values)),
                                           delta=1e-12)

    def test_the_ends_are_the_k_th_averages_from_each_side(self):
        sizes = list(range(1, 25)) + [40, 60, 150, signed_rank.DIRECT_UP_TO + 5]
        for kind in ("continuous", "rounded", "small integers"):
            for i, values in enumerate(samples(11, 40, sizes, kind)):
                n = len(values)
                if n > signed_rank.EXACT_UP_TO:
                    continue  # the normal ranks: by their duality with SciPy, below
                averages = walsh_averages(values)
                for confidence in CONFIDENCES:
                    with self.subTest(kind, sample=i, n=n, confidence=confidence):
                        _, low, high, coverage = signed_rank.estimate_and_interval(values,
                                                                                   confidence)
                        k = exact_rank(n, confidence)
                        if k == 0:
                            self.assertEqual((low, high, coverage), (-math.inf, math.inf, 0.0))
                            continue
                        self.assertEqual((low, high), (averages[k - 1], averages[-k]))
                        self.assertAlmostEqual(coverage, 1 - 2 * exact_lower_tail(n, k - 1),
                                               delta=1e-12)
                        self.assertGreaterEqual(coverage, confidence)

    def test_beyond_the_exact_limit_the_interval_excludes_0_where_scipy_rejects(self):
        checked = 0
        sizes = range(signed_rank.EXACT_UP_TO + 1, 4 * signed_rank.EXACT_UP_TO)
        for i, values in enumerate(samples(13, 80, list(sizes), "continuous")):
            values = [v * 0.25 for v in values]  # near 0: both outcomes occur
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                p = scipy_stats.wilcoxon(values, method="approx", correction=True).pvalue
            for confidence in CONFIDENCES:
                _, low, high, _ = signed_rank.estimate_and_interval(values, confidence)
                if abs(p - (1 - confidence)) < 1e-9:
                    continue  # on the boundary: rounding decides
                checked += 1
                with self.subTest(sample=i, n=len(values), confidence=confidence, p=p):
                    self.assertEqual(not (low <= 0 <= high), p <= 1 - confidence)
        self.assertGreater(checked, 200)


class OracleTest(unittest.TestCase):
    """The oracle's own pieces, against values known by hand."""

    def test_the_null_distribution(self):
        self.assertEqual(null_counts(3), [1, 1, 1, 2, 1, 1, 1])
        self.assertEqual(null_counts(13)[:4], [1, 1, 1, 2])  # the product, past enumeration
        self.assertEqual(sum(null_counts(13)), 2 ** 13)
        self.assertEqual(exact_lower_tail(3, 0), 1 / 8)
        self.assertEqual(exact_rank(6, 0.95), 1)  # P(T <= 0) = 1/64 <= 0.025
        self.assertEqual(exact_rank(5, 0.95), 0)  # P(T <= 0) = 1/32 > 0.025


if __name__ == "__main__":
    unittest.main()
