"""The cost of preemption read from the rounds, and each round read at
equal preemption of its two runs (heapbench.statistics.preemption)."""

import math
import random
import unittest

from heapbench.records.model import Run
from heapbench.statistics import preemption, stats


def run(round_number, label, deletemax, switches):
    return Run(round=round_number, warmup=False, label=label, program=label, ok=True,
               insert=0.1, deletemax=deletemax, wall_seconds=0.1 + deletemax, max_rss_kib=1,
               exit_status=0, signal=None, stdout="", stderr="", stdout_bytes=0,
               stderr_bytes=0, error=None, involuntary_switches=switches, major_faults=0,
               niced=True)


def comparison(rng, ratio, per_switch, rounds, load, noise=0.03):
    """A comparison's rounds: B `ratio` times A, each switch of a run adding
    `per_switch` to its log time; B preempted `load` times as often as A."""
    pairs = []
    for r in range(rounds):
        a_switches = rng.randint(0, 8)
        b_switches = rng.randint(0, round(8 * load))
        a = 0.5 * math.exp(per_switch * a_switches + rng.gauss(0, noise))
        b = 0.5 * ratio * math.exp(per_switch * b_switches + rng.gauss(0, noise))
        pairs.append((run(r + 1, "A", a, a_switches), run(r + 1, "B", b, b_switches)))
    return pairs


class SlopeTest(unittest.TestCase):
    def test_the_slope_is_read_within_comparisons_and_taken_out(self):
        cases = [
            # (per switch, B's preemption over A's)
            (0.0, 1.0),
            (0.0035, 1.0),
            (0.0035, 1.7),  # the longer program preempted more: its ratio biased up
            (-0.002, 1.0),
        ]
        for per_switch, load in cases:
            with self.subTest(per_switch=per_switch, load=load):
                rng = random.Random(7)
                # Comparisons of very different ratios: only the rounds
                # within one may read the slope.
                comparisons = [comparison(rng, ratio, per_switch, 300, load)
                               for ratio in (0.9, 1.0, 1.7, 2.5)]
                found = preemption.slope(comparisons, "DeleteMax")
                self.assertLess(abs(found.per_switch - per_switch), 4 * found.se + 1e-12, found)
                self.assertLess(found.se, 0.001)
                for pairs, ratio in zip(comparisons, (0.9, 1.0, 1.7, 2.5)):
                    plain = stats.log_ratios(pairs, "DeleteMax")
                    at_equal = stats.log_ratios(pairs, "DeleteMax", found)
                    mean = sum(at_equal) / len(at_equal)
                    self.assertLess(abs(mean - math.log(ratio)), 0.012)
                    if load > 1 and per_switch > 0:  # the plain reading is biased up
                        self.assertGreater(sum(plain) / len(plain) - math.log(ratio), 0.006)

    def test_without_counts_or_variation_nothing_is_read_or_taken_out(self):
        rng = random.Random(3)
        pairs = comparison(rng, 1.2, 0.0035, 50, 1.0)
        unrecorded = [(run(a.round, "A", a.deletemax, None), b) for a, b in pairs]
        steady = [(run(a.round, "A", a.deletemax, 4), run(b.round, "B", b.deletemax, 4))
                  for a, b in pairs]
        for name, comparisons in (("no counts", [unrecorded]), ("the same counts", [steady]),
                                  ("one round each", [pairs[:1], pairs[1:2]]), ("none", [])):
            with self.subTest(name):
                self.assertEqual(preemption.slope(comparisons, "DeleteMax"), preemption.NONE)
        # A round without counts is read as it is.
        found = preemption.Slope(per_switch=0.01, se=0.001, rounds=10)
        self.assertEqual(stats.log_ratios(unrecorded, "DeleteMax", found),
                         stats.log_ratios(unrecorded, "DeleteMax"))


if __name__ == "__main__":
    unittest.main()
