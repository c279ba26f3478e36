"""Running one program: every way a program can misbehave ends as a failed
run with its reason, never as a hang, a flood or a traceback."""

import contextlib
import io
import os
import signal
import sys
import time
import unittest

from heapbench.measure import process, runner
from support import WithStubs, wait_gone

SH = "#!/bin/sh\n"


class HostileProgramTest(WithStubs):
    def test_misbehaving_programs_are_failed_runs(self):
        cases = [
            # (name, program text, timeout, error, exit status, signal)
            ("background job holds stdout",
             SH + "echo 'Insert: 0.1'; echo 'DeleteMax: 0.2'; sleep 8 &\n", 3,
             "still holds its output", 0, None),
            ("closes its pipes and keeps running",
             SH + "echo 'Insert: 0.1'; echo 'DeleteMax: 0.2'; exec >&- 2>&-; sleep 12\n", 2,
             "timed out after 2 s", None, 9),
            # The limit counts from the start, not from the last output.
            ("keeps printing forever", SH + "while :; do echo tick; sleep 0.1; done\n", 2,
             "timed out after 2 s", None, 9),
            ("no shebang", "echo 'Insert: 0.1'\n", 5, "could not start: Exec format error",
             None, None),
            ("missing interpreter", "#!/nonexistent/python3\n", 5,
             "could not start: No such file", None, None),
            ("non-zero exit", SH + "exit 3\n", 5, "exit status 3", 3, None),
            ("signal", SH + "kill -SEGV $$\n", 5, "signal 11 (SIGSEGV)", None, 11),
            ("writes to stderr",
             SH + "echo 'Insert: 0.1'; echo 'DeleteMax: 0.2'; echo oops >&2\n", 5,
             "standard error", 0, None),
            ("prints nothing", SH + "true\n", 5, "printed nothing", 0, None),
            ("bad output", SH + "echo 'Insert: 1'\n", 5, "expected 2 lines", 0, None),
            ("floods stdout", SH + "head -c 100000000 /dev/zero\n", 60,
             "printed 100000000 bytes", 0, None),
        ]
        for name, text, timeout, error, status, signal_number in cases:
            with self.subTest(name), overdue(timeout + 5):
                started = time.monotonic()
                run = runner.run_program(self.stubs.script(text), timeout)
                self.assertLess(time.monotonic() - started, timeout + 2)
                self.assertFalse(run.ok)
                self.assertIn(error, run.error)
                self.assertEqual(run.exit_status, status)
                self.assertEqual(run.signal, signal_number)

    def test_a_deleted_program_is_a_failed_run(self):
        run = runner.run_program(self.path("gone"), 5)
        self.assertFalse(run.ok)
        self.assertIn("could not start: No such file", run.error)

    def test_capture_is_capped_and_counted(self):
        flood = self.stubs.script(SH + "head -c 8000000 /dev/zero >&2\n")
        outcome = process.run([flood], 60)
        self.assertEqual(outcome.stderr_bytes, 8_000_000)
        self.assertEqual(len(outcome.stderr), process.CAPTURE_LIMIT)

    def test_timeout_kills_what_the_program_started(self):
        pid_file = self.path("grandchild")
        program = self.stubs.script(SH + "sleep 30 & echo $! > %s; wait\n" % pid_file)
        started = time.monotonic()
        outcome = process.run([program], 1)
        self.assertLess(time.monotonic() - started, 3)
        self.assertIn("timed out", outcome.failure)
        with open(pid_file) as f:
            grandchild = int(f.read())
        self.assertTrue(wait_gone(grandchild), "the program's child outlived the timeout")

    def test_good_run_records_times_wall_time_and_rss(self):
        run = runner.run_program(self.stubs.make(), 30)
        self.assertTrue(run.ok, run.error)
        self.assertEqual((run.insert, run.deletemax), (0.1, 0.5))
        self.assertGreater(run.wall_seconds, 0)
        self.assertGreater(run.max_rss_kib, 0)

    def test_cpu_pinning_reaches_the_program(self):
        cpu = sorted(os.sched_getaffinity(0))[-1]
        program = self.stubs.script("#!%s\nimport os\nprint(sorted(os.sched_getaffinity(0)))\n"
                                    % sys.executable)
        outcome = process.run([program], 30, cpu=cpu)
        self.assertEqual(outcome.stdout.decode().strip(), "[%d]" % cpu)


class Overdue(Exception):
    pass


@contextlib.contextmanager
def overdue(seconds):
    """Fails the block, rather than hanging the suite, when a timeout that
    should have fired has not after `seconds`."""

    def fire(_signum, _frame):
        raise Overdue("still running after %d s: the timeout did not hold" % seconds)

    previous = signal.signal(signal.SIGALRM, fire)
    signal.alarm(seconds)
    try:
        yield
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)


class PriorityTest(WithStubs):
    def test_the_right_to_raise_priority_is_read_from_the_capabilities(self):
        cases = [
            # CapEff, as /proc/self/status gives it, and whether CAP_SYS_NICE is in it
            ("000001ffffffffff", True),  # root with every capability
            ("000001fffe7fffff", False),  # root in a container without CAP_SYS_NICE
            ("0000000000800000", True),  # CAP_SYS_NICE alone
            ("0000000000000000", False),  # a user
        ]
        for capabilities, allowed in cases:
            with self.subTest(capabilities):
                status = self.path("status")
                with open(status, "w") as f:
                    f.write("Name:\tpython3\nCapInh:\t0000000000000000\n"
                            "CapEff:\t%s\n" % capabilities)
                self.assertEqual(process.can_raise_priority(status), allowed)
        self.assertEqual(process.can_raise_priority(self.path("missing")), os.geteuid() == 0)


class Dropped:
    """An object whose exception on deletion Python can only drop."""

    def __init__(self, error):
        self.error = error

    def __del__(self):
        raise self.error


class LostSignalTest(WithStubs):
    def test_a_dropped_stop_is_not_printed_as_an_error_and_others_are(self):
        hook = sys.unraisablehook
        self.addCleanup(setattr, sys, "unraisablehook", hook)
        self.addCleanup(process.restore_signals, process.handle_stopping_signals())
        for error, printed in ((process.Interrupted(signal.SIGTERM), False),
                               (KeyboardInterrupt(), False), (ValueError("a real fault"), True)):
            with self.subTest(type(error).__name__):
                with contextlib.redirect_stderr(io.StringIO()) as stderr:
                    Dropped(error)  # deleted at once
                self.assertEqual("Traceback" in stderr.getvalue(), printed, stderr.getvalue())

    def test_a_stop_whose_exception_was_lost_still_stops_the_runs(self):
        # As when the signal lands in an at-fork hook, which prints the
        # handler's exception and drops it: the runs stop before the next.
        self.addCleanup(process._arrived.clear)
        program = self.stubs.make()
        document = runner.new_document([program, program], 4, 2.0, None, 60.0)

        def signal_lost(doc):
            if len(doc.runs) == 3:
                try:
                    os.kill(os.getpid(), signal.SIGTERM)
                    time.sleep(1)  # the handler runs here at the latest
                except process.Interrupted:
                    pass

        self.assertEqual(runner.measure(document, signal_lost), signal.SIGTERM)
        self.assertEqual(len(document.runs), 3)
        self.assertEqual(self.stubs.runs_of(program), 3)
        self.assertIn("interrupted by SIGTERM after 3 runs", document.failure)


if __name__ == "__main__":
    unittest.main()
