"""Runs a benchmark program with too little memory for its heap.

usage: exhaustion_test.py PROGRAM

Under an address-space limit (RLIMIT_AS) set before exec, a node allocation
fails during the insertion phase. The standard allocation-failure exception
must end the process with a non-zero status and nothing on standard output.
A control run under a generous limit must complete, which shows that the
limit itself does not break the program.
"""

import resource
import subprocess
import sys
import unittest

MIB = 1024 * 1024
# The heap needs over 32 MiB for its 1,000,000 nodes; the program starts in less.
TOO_SMALL = 16 * MIB
GENEROUS = 1024 * MIB

PROGRAM: list = []


def run_with_limit(limit):
    def set_limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    return subprocess.run(PROGRAM, preexec_fn=set_limit, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300)


class ExhaustionTest(unittest.TestCase):
    def test_exhausted_memory_aborts_without_output(self):
        result = run_with_limit(TOO_SMALL)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b"")
        # The runtime names the exception it terminated on; without this, a
        # program that failed to start at all would pass too.
        self.assertIn(b"bad_alloc", result.stderr)

    def test_generous_limit_completes(self):
        result = run_with_limit(GENEROUS)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(result.stdout.splitlines()), 2, result.stdout)


if __name__ == "__main__":
    PROGRAM[:] = sys.argv[1:2]
    unittest.main(argv=[sys.argv[0], "-v"])
