"""Runs a benchmark program under valgrind memcheck and checks its memory use.

usage: memcheck_test.py VALGRIND PROGRAM

Expects no memcheck error, nothing in use at exit, as many frees as
allocations, and about one allocation per inserted key: the 1,000,000 nodes
plus the few blocks the runtime allocates for itself. Exits 77 (reported by
CTest as skipped) when valgrind cannot be run.
"""

import re
import shutil
import subprocess
import sys
import unittest

SKIP = 77
NODES = 1_000_000
RUNTIME_BLOCKS = 16  # the C++ runtime's own allocations, e.g. its exception pool

ARGS: dict = {}


def number(text):
    return int(text.replace(",", ""))


class MemcheckTest(unittest.TestCase):
    def test_every_node_released_and_no_error(self):
        result = subprocess.run(
            [ARGS["valgrind"], "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=all",
             "--errors-for-leak-kinds=all", "--error-exitcode=99", ARGS["program"]],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=900)
        report = result.stderr
        self.assertEqual(result.returncode, 0, report)
        self.assertRegex(report, r"ERROR SUMMARY: 0 errors")
        in_use = re.search(r"in use at exit: ([\d,]+) bytes in ([\d,]+) blocks", report)
        self.assertIsNotNone(in_use, report)
        self.assertEqual(number(in_use.group(1)), 0, report)
        usage = re.search(r"total heap usage: ([\d,]+) allocs, ([\d,]+) frees", report)
        self.assertIsNotNone(usage, report)
        allocs, frees = number(usage.group(1)), number(usage.group(2))
        self.assertEqual(allocs, frees, report)
        self.assertGreaterEqual(allocs, NODES, report)
        self.assertLessEqual(allocs, NODES + RUNTIME_BLOCKS, report)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    valgrind = shutil.which(sys.argv[1])
    if valgrind is None:
        print("SKIPPED: valgrind not found: %s" % sys.argv[1])
        sys.exit(SKIP)
    ARGS.update(valgrind=valgrind, program=sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
