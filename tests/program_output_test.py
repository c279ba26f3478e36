"""Runs a built benchmark program and checks its whole output.

usage: program_output_test.py PROGRAM [--emulator COMMAND]

The output must be exactly the lines of EXPECTED_LINES, in order: a label and
a number of seconds in the stream's default format. Each number must be
non-negative and no larger than the wall time measured around the process,
which catches a clock in the wrong unit. Standard error must stay empty and
the exit status 0, with and without command-line arguments.
"""

import argparse
import re
import subprocess
import sys
import time
import unittest

# General notation with at most six significant digits, as the stream's
# default formatting writes it: 0, fixed notation, or d.ddddde±XX. The sign is
# allowed here so that a negative time fails with a clear message below.
NUMBER = r"-?(?:0|[0-9]+(?:\.[0-9]*[1-9])?|0\.[0-9]*[1-9]|[1-9](?:\.[0-9]*[1-9])?e[+-][0-9]{2,})"

EXPECTED_LINES = [
    ("Insert", re.compile(r"^Insert: (%s)$" % NUMBER)),
    ("DeleteMax", re.compile(r"^DeleteMax: (%s)$" % NUMBER)),
]

ARGUMENT_SETS = [
    ("no arguments", []),
    ("arguments are ignored", ["--rounds", "3", "extra", ""]),
]

COMMAND = []  # the emulator, if any, and the program; set from the command line


def significant_digits(text):
    mantissa = text.lstrip("-").split("e")[0].replace(".", "")
    return len(mantissa.lstrip("0")) or 1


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
                self.assertEqual(len(lines), len(EXPECTED_LINES), repr(stdout))
                for line, (label, pattern) in zip(lines, EXPECTED_LINES):
                    match = pattern.match(line)
                    self.assertIsNotNone(match, "%s line: %r" % (label, line))
                    text = match.group(1)
                    self.assertLessEqual(significant_digits(text), 6, line)
                    seconds = float(text)
                    self.assertGreaterEqual(seconds, 0.0, line)
                    self.assertLessEqual(seconds, wall, "%s exceeds the wall time %.3f s" % (line, wall))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    COMMAND[:] = ([args.emulator] if args.emulator else []) + [args.program]
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
