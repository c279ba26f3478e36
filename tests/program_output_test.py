"""Runs a built benchmark program and checks its whole output.

usage: program_output_test.py PROGRAM [--emulator COMMAND]

The output must be exactly one line per report label, in order: the label
and a number of seconds in the stream's default format, as the one grammar in
tools/heapbench/report_line.py has it. Each number must be non-negative and no larger than the wall time measured around the process,
which catches a clock in the wrong unit. Standard error must stay empty and
the exit status 0, with and without command-line arguments.
"""

import argparse
import subprocess
import sys
import time
import unittest

from heapbench.report_line import LABELS, is_default_format

ARGUMENT_SETS = [
    ("no arguments", []),
    ("arguments are ignored", ["--rounds", "3", "extra", ""]),
]

COMMAND = []  # the emulator, if any, and the program; set from the command line


class ProgramOutputTest(unittest.TestCase):
    def run_program(self, arguments):
        started = time.monotonic()
        result = subprocess.run(COMMAND + arguments, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=600)
        wall = time.monotonic() - started
        # Windows programs (under Wine too) end their lines with CRLF.
        stdout = result.stdout.decode().replace("\r\n", "\n")
        return result, stdout, wall

    def test_output_matches_the_table(self):
        for name, arguments in ARGUMENT_SETS:
            with self.subTest(name):
                result, stdout, wall = self.run_program(arguments)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stderr, b"")
                self.assertTrue(stdout.endswith("\n"), repr(stdout))
                lines = stdout.split("\n")[:-1]
                self.assertEqual(len(lines), len(LABELS), repr(stdout))
                for line, label in zip(lines, LABELS):
                    prefix = label + ": "
                    self.assertTrue(line.startswith(prefix), "%s line: %r" % (label, line))
                    text = line[len(prefix):]
                    self.assertTrue(is_default_format(text), "%s line: %r" % (label, line))
                    seconds = float(text)
                    self.assertGreaterEqual(seconds, 0.0, line)
                    self.assertLessEqual(seconds, wall,
                                         "%s exceeds the wall time %.3f s" % (line, wall))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    COMMAND[:] = ([args.emulator] if args.emulator else []) + [args.program]
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
