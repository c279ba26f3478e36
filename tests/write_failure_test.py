"""A report that never reached its reader is not success.

usage: write_failure_test.py PROGRAM

With standard output on /dev/full (every write fails with ENOSPC) or closed
(EBADF) the program must exit non-zero, having written nothing to stderr
either; the same program with a working stdout exits 0. A file that takes
the first line but not the second (a file-size limit between the two, with
SIGXFSZ ignored so that the write fails with EFBIG instead of killing the
program) must give a non-zero status too: the exit status is decided by
both lines, not by the first. Exits 77 (skipped) where /dev/full does not
exist.
"""

import os
import resource
import signal
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
PROGRAM: list = []
# The longest first line the default format can give: "Insert: ", twelve
# characters of number ("-1.23457e-05" at most) and the newline. The second
# line is at least "DeleteMax: 0\n", 13 bytes, so a limit of this size lets
# the first line through whole and stops the second.
FIRST_LINE_MAX = len("Insert: ") + len("-1.23457e-05") + 1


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

    def test_a_failure_of_the_second_line_alone_is_a_failure(self):
        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # kept across exec
            resource.setrlimit(resource.RLIMIT_FSIZE, (FIRST_LINE_MAX, FIRST_LINE_MAX))

        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "stdout")
            with open(path, "wb") as stdout:
                result = subprocess.run(PROGRAM, stdin=subprocess.DEVNULL, stdout=stdout,
                                        stderr=subprocess.PIPE, preexec_fn=limit_file_size,
                                        timeout=600)
            with open(path, "rb") as f:
                written = f.read()
        lines = written.split(b"\n")
        self.assertTrue(lines[0].startswith(b"Insert: ") and len(lines) >= 2, written)
        self.assertFalse(written.endswith(b"\n") and written.count(b"\n") == 2,
                         "the second line was written whole: the limit missed it")
        self.assertNotEqual(result.returncode, 0, "exit 0 with the DeleteMax line lost")
        self.assertGreater(result.returncode, 0, "killed by a signal")
        self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    if not os.path.exists("/dev/full"):
        print("SKIPPED: no /dev/full here")
        sys.exit(SKIP)
    PROGRAM.append(sys.argv.pop(1))
    unittest.main()
