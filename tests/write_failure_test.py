"""A report that never reached its reader is not success.

usage: write_failure_test.py PROGRAM

With standard output on /dev/full (every write fails with ENOSPC) or closed
(EBADF) the program must exit non-zero, having written nothing to stderr
either; the same program with a working stdout exits 0. Exits 77 (skipped)
where /dev/full does not exist.
"""

import os
import subprocess
import sys
import unittest

SKIP = 77
PROGRAM = []


class WriteFailureTest(unittest.TestCase):
    def run_with_stdout(self, stdout):
        return subprocess.run(["sh", "-c", 'exec "$0" ' + stdout, PROGRAM[0]],
                              stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)

    def test_a_failed_write_is_a_failure(self):
        for name, redirection, failed in (("/dev/full", ">/dev/full", True),
                                          ("closed", ">&-", True),
                                          ("/dev/null", ">/dev/null", False)):
            with self.subTest(name):
                result = self.run_with_stdout(redirection)
                self.assertEqual(result.returncode != 0, failed, result.returncode)
                self.assertGreaterEqual(result.returncode, 0, "killed by a signal")
                self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    if not os.path.exists("/dev/full"):
        print("SKIPPED: no /dev/full here")
        sys.exit(SKIP)
    PROGRAM.append(sys.argv.pop(1))
    unittest.main()
