"""Runs a built benchmark program and checks its whole output.

usage: program_output_test.py PROGRAM [--emulator COMMAND] [--fixed-clock LIBRARY]

The output must be exactly one line per report label, in order: the label
and a number of seconds in the stream's default format, as the one grammar in
tools/heapbench/measure/report_line.py has it. Each number must be non-negative and no larger than the wall time measured around the process,
which catches a clock in the wrong unit. Standard error must stay empty and
the exit status 0, with and without command-line arguments.

A measured time can fall where a wrong format prints the same digits as the
right one (0.123456 reads the same in fixed notation with six decimals), so
the pattern alone does not prove the format. With --fixed-clock (a library
preloaded over the clock, read 1.0, 1.5, 2.0 and 2.5 s) the whole output
must be exactly the text of the known times, 0.5 s each, which every other
notation or precision writes differently ("0.500000", "5.000000e-01"). A
Windows build under Wine cannot preload it; there the report line's own
unit test, which formats known values, covers the format.
"""

import argparse
import os
import subprocess
import sys
import time
import unittest

from heapbench.measure.report_line import LABELS, is_default_format

ARGUMENT_SETS = [
    ("no arguments", []),
    ("arguments are ignored", ["--rounds", "3", "extra", ""]),
]

COMMAND: list = []  # the emulator, if any, and the program; set from the command line
FIXED_CLOCK: list = []  # the library that fixes the clock, where it can be preloaded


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


    def test_known_times_are_written_in_the_default_format(self):
        if not FIXED_CLOCK:
            self.skipTest("no fixed clock to preload here")
        result = subprocess.run(COMMAND, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=600, env=dict(os.environ, LD_PRELOAD=FIXED_CLOCK[0]))
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout.decode(), "Insert: 0.5\nDeleteMax: 0.5\n")

    def test_known_times_hold_beside_an_allocator_that_reads_the_clock(self):
        # mimalloc and jemalloc read the clock as they free; the fixed clock
        # must leave the program's own readings as they are.
        if not FIXED_CLOCK:
            self.skipTest("no fixed clock to preload here")
        from heapbench.study import setups
        found = [s for s in setups.SETUPS if s.library and not s.missing()]
        if not found:
            self.skipTest("no allocator to preload here")
        for setup in found:
            with self.subTest(setup.name):
                result = subprocess.run(
                    COMMAND, stdin=subprocess.DEVNULL, capture_output=True, timeout=600,
                    env=dict(os.environ, LD_PRELOAD=FIXED_CLOCK[0] + ":" + setup.library))
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout.decode(), "Insert: 0.5\nDeleteMax: 0.5\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("--emulator", default="")
    parser.add_argument("--fixed-clock", default="")
    args = parser.parse_args()
    COMMAND[:] = ([args.emulator] if args.emulator else []) + [args.program]
    FIXED_CLOCK[:] = [args.fixed_clock] if args.fixed_clock else []
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
