"""How a launch moves the style's answer: the spread of node -> class over
the environment sizes, within one state of randomisation only, and the move
of turning randomisation off, read at the sizes measured both ways."""

import math
import random
import unittest

from heapbench.accuracy import launch
from heapbench.statistics import blocks


def launches(off_shift, by_size=(), error=0.002, seed=1):
    """The default and launch setups' node -> class around log 0.05, with
    randomisation off moving it by `off_shift` and each size by its entry of
    `by_size` (0 for the rest), each read with `error`."""
    rng = random.Random(seed)
    found = []
    for randomised in (True, False):
        for step in range(5):
            if randomised and step == 0:
                name = "default"
            else:
                name = "%s%s" % ("" if randomised else "no-ASLR+", "env%d" % (1040 * step))
            true = 0.05 + (0 if randomised else off_shift) + \
                (by_size[step] if step < len(by_size) else 0.0)
            style = blocks.Summary(true + rng.gauss(0, error), error ** 2, 60.0)
            found.append(launch.Launch(name, randomised, 1040 * step, style, None, None))
    return found


class LaunchTest(unittest.TestCase):
    def test_the_shift_of_randomisation_and_the_spread_over_sizes(self):
        cases = [
            # (shift off, moves by size): shift found, sizes differ
            (0.0, (), False, False),
            (0.02, (), True, False),
            (0.0, (0.0, 0.03, -0.03, 0.03, -0.03), False, True),
        ]
        for shift, by_size, moved, spread in cases:
            with self.subTest(shift=shift, by_size=by_size):
                found = launches(shift, by_size)
                move = launch.randomisation_shift(found)
                self.assertEqual(move.sizes, 5)
                self.assertLessEqual(move.low, shift)
                self.assertGreaterEqual(move.high, shift)
                self.assertEqual(not move.low <= 0 <= move.high, moved)
                for randomised in (True, False):
                    within = launch.by_environment(found, randomised)
                    self.assertEqual(within.launches, 5)
                    self.assertEqual(within.p < 0.001, spread, within)
                    if spread:
                        self.assertGreater(within.bound, 0.02)
                    else:
                        # A shift between the two states is no spread within either.
                        self.assertLess(within.sd, 0.005)

    def test_only_sizes_timed_both_ways_are_compared(self):
        found = [item for item in launches(0.02) if item.randomised or item.extra_environment]
        move = launch.randomisation_shift(found)
        self.assertEqual(move.sizes, 4)
        self.assertIsNone(launch.randomisation_shift([item for item in found if item.randomised]))
        self.assertIsNone(launch.spread(found[:1]))

    def test_a_ratio_and_its_interval(self):
        ratio, low, high = launch.as_ratio(blocks.Summary(math.log(1.1), 0.01 ** 2, math.inf))
        self.assertAlmostEqual(ratio, 1.1)
        self.assertAlmostEqual(math.log(high / ratio), 1.959964 * 0.01, places=6)
        self.assertAlmostEqual(math.log(ratio / low), 1.959964 * 0.01, places=6)


if __name__ == "__main__":
    unittest.main()
