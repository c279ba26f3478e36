"""Watches a built benchmark program's procedure from outside the heap.

usage: procedure_test.py PROGRAM TRACE_LIBRARY

The program runs unchanged with the trace library preloaded
(procedure_trace.cpp), its standard output in a file. What the library saw
must be the procedure itself: rand() called exactly 1,000,000 times, all in
the Insert phase, and srand() never; every node allocated in that phase right
after its own rand() call and released in the DeleteMax phase holding that
value unchanged, in non-increasing key order, none left over; the clock read
exactly four times, never inside a loop (no rand, allocation or release
between the phases); the first report line in the file, flushed, by the time
the DeleteMax phase starts, and the second only after it ends.

Exits 77 (skipped) where the library cannot be preloaded here.
"""

import os
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
COUNT = 1_000_000
ARGS: dict = {}

# Segments: 0 before the first clock reading, 1 the Insert phase, 2 between
# the phases, 3 the DeleteMax phase, 4 after the last reading.
EXPECTED = [
    ("clock_reads", [4]),
    ("rand_calls", [0, COUNT, 0, 0, 0, 0]),
    ("srand_calls", [0]),
    ("allocations_without_their_own_key", [0]),
    ("released_key_mismatches", [0]),
    ("release_order_violations", [0]),
    ("unreleased_nodes", [0]),
]


def traced_run(program, library):
    with tempfile.TemporaryDirectory() as folder:
        trace_path = os.path.join(folder, "trace")
        out_path = os.path.join(folder, "stdout")
        env = dict(os.environ, LD_PRELOAD=library, HEAP_TRACE_OUT=trace_path)
        with open(out_path, "wb") as out:
            result = subprocess.run([program], stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.PIPE, env=env, timeout=600)
        with open(out_path, "rb") as f:
            stdout = f.read()
        if not os.path.exists(trace_path):
            return result, stdout, None
        with open(trace_path) as f:
            trace = {line.split()[0]: [int(v) for v in line.split()[1:]] for line in f}
    return result, stdout, trace


class ProcedureTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.result, cls.stdout, cls.trace = ARGS["run"]

    def test_the_run_itself_succeeds(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        self.assertEqual(self.result.stderr, b"")

    def test_counts(self):
        for name, want in EXPECTED:
            with self.subTest(name):
                self.assertEqual(self.trace[name], want)

    def test_nodes_live_from_the_insert_phase_to_the_delete_max_phase(self):
        # Before the first reading the runtime may allocate blocks of a node's
        # size for itself; from then on, only the phases' own nodes.
        self.assertEqual(self.trace["node_allocations"][1:], [COUNT, 0, 0, 0, 0])
        self.assertEqual(self.trace["node_releases"][1:], [0, 0, COUNT, 0, 0])

    def test_each_report_line_is_written_and_flushed_before_the_next_phase(self):
        first_line = self.stdout.index(b"\n") + 1
        self.assertTrue(self.stdout.startswith(b"Insert: "), self.stdout)
        # At each reading: nothing yet, nothing yet, the Insert line, the same.
        self.assertEqual(self.trace["stdout_bytes_at_read"], [0, 0, first_line, first_line])
        self.assertEqual(self.trace["stdout_bytes_at_exit"], [len(self.stdout)])


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    program, library = sys.argv[1:]
    run = traced_run(program, library)
    if run[2] is None:
        print("SKIPPED: the trace library was not loaded into %s (no LD_PRELOAD here?); "
              "stderr: %s" % (program, run[0].stderr.decode(errors="replace")[:300]))
        sys.exit(SKIP)
    ARGS["run"] = run
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
