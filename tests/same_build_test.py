"""usage: same_build_test.py SAME_A SAME_B DIFFERENT

Checks that two build folders hold the same two programs byte for byte, and
that a third does not: so that a single compiler option, set in the one
preset that differs, is shown to be the whole difference between two
compiler settings.

Clang 14's -O3 builds of the two programs differ from its -O2 builds in one
decision only: block placement duplicates tails up to 4 instructions at -O3
(tail-dup-placement-aggressive-threshold) against 2 at -O2, which copies
Merge's return sequence into its branches. The preset clang-o3-tail-dup-o2
holds -O3 to the -O2 threshold; this check proves, from the binaries, that
nothing else differs, so that the study's "Clang -O2 -> -O3" pairs time
exactly that one change.
"""

import hashlib
import os
import sys
import unittest

PROGRAMS = ("programs/nodeheap_bench", "programs/classheap_bench")
FOLDERS: list = []


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class SameBuildTest(unittest.TestCase):
    def test_the_two_folders_hold_the_same_programs(self):
        same_a, same_b, _ = FOLDERS
        for program in PROGRAMS:
            with self.subTest(program):
                self.assertEqual(digest(os.path.join(same_a, program)),
                                 digest(os.path.join(same_b, program)))

    def test_the_third_folder_differs(self):
        # Else the option would not be shown to matter: the first check
        # would pass for any option that changes nothing.
        same_a, _, different = FOLDERS
        for program in PROGRAMS:
            with self.subTest(program):
                self.assertNotEqual(digest(os.path.join(same_a, program)),
                                    digest(os.path.join(different, program)))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__.splitlines()[0])
    FOLDERS[:] = sys.argv[1:]
    unittest.main(argv=[sys.argv[0], "-v"])
