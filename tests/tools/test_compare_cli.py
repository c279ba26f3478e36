"""compare.py as a user runs it, against stub programs: the verdicts, and
that nothing measured is ever lost, whatever goes wrong."""

import csv
import hashlib
import json
import os
import signal
import subprocess
import sys
import time
import unittest

from heapbench.output import export
from support import COMPARE, WithStubs, run_compare


def strict_json(path):
    with open(path) as f:
        return json.load(f, parse_constant=lambda name: (_ for _ in ()).throw(ValueError(name)))


class WholeRunTest(WithStubs):
    def verdicts(self, document):
        return {phase: entry["ratio"]["verdict"]
                for phase, entry in document["analysis"]["phases"].items()}

    def compare_stubs(self, a, b, *options):
        out = self.path("results.json")
        result = run_compare("--json", out, *options, a, b)
        return result, strict_json(out)

    def test_identical_programs_under_drift_are_never_faster_or_slower(self):
        # Both stubs slow down 3% per run, more than the margin. Were the
        # order not balanced, the one run second would always look slower.
        a = self.stubs.make(drift=0.03)
        b = self.stubs.make(drift=0.03)
        result, document = self.compare_stubs(a, b, "--rounds", "16")
        self.assertEqual(result.returncode, 0, result.stderr)
        for phase, word in self.verdicts(document).items():
            with self.subTest(phase):
                self.assertNotIn(word, ("faster", "slower"))

    # A verdict needs its rounds: 12, so that a busy machine (a CI job's
    # parallel tests, say) may drop a round or two for page faults or
    # preemption and leave enough for an interval at 98.33%.
    def test_a_faster_program_is_reported_faster(self):
        a = self.stubs.make()
        b = self.stubs.make(factor=0.8)
        result, document = self.compare_stubs(a, b, "--rounds", "12")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(set(self.verdicts(document).values()), {"faster"})
        self.assertAlmostEqual(document["analysis"]["phases"]["Total"]["ratio"]["median"], 0.8,
                               places=3)
        self.assertIn("B faster by 20.0%", result.stdout)
        self.assertEqual(result.stderr, "")  # no progress line when stderr is not a terminal
        self.assertEqual(len(document["runs"]), 2 * (12 + 1))

    def test_programs_of_ones_own_print_seconds_as_they_like(self):
        # C's %f and %e: compared as the default format is.
        for form in ("%f", "%e", "%.9f"):
            with self.subTest(form):
                a = self.stubs.make(form=form)
                b = self.stubs.make(factor=0.8, form=form)
                result, document = self.compare_stubs(a, b, "--rounds", "8")
                self.assertEqual(result.returncode, 0, result.stderr)
                # Read to the digits printed, whichever rounds the machine disturbed.
                read = {(run["label"], run["insert"], run["deletemax"]) for run in document["runs"]}
                self.assertEqual(len(document["runs"]), 2 * (8 + 1))
                self.assertEqual(read, {("A", 0.1, 0.5), ("B", 0.08, 0.4)})
                self.assertAlmostEqual(
                    document["analysis"]["phases"]["DeleteMax"]["ratio"]["median"], 0.8, places=6)

    def test_the_tool_runs_off_the_cpus_its_programs_are_timed_on(self):
        available = sorted(os.sched_getaffinity(0))
        if len(available) < 3:
            self.skipTest("fewer than three CPUs: nowhere else for the tool to run")
        seen = self.path("seen")
        programs = []
        for name in ("a", "b"):
            path = self.path(name)
            with open(path, "w") as f:
                # The tool is the program's parent: where may it run now?
                f.write("#!/bin/sh\ngrep Cpus_allowed_list /proc/$PPID/status >> '%s'\n"
                        "echo 'Insert: 0.1'\necho 'DeleteMax: 0.5'\n" % seen)
            os.chmod(path, 0o755)
            programs.append(path)
        pinned, beside = available[-1], available[-2]
        result = run_compare("--rounds", "2", "--cpu", str(pinned), "--keep-off", str(beside),
                             *programs)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(seen) as f:
            lists = {line.split(":")[1].strip() for line in f}
        expected = sorted(set(available) - {pinned, beside})
        self.assertEqual(len(lists), 1, lists)
        cpus = set()
        for part in lists.pop().split(","):
            low, _, high = part.partition("-")
            cpus.update(range(int(low), int(high or low) + 1))
        self.assertEqual(sorted(cpus), expected)

    def test_a_log_gets_a_line_at_each_planned_look(self):
        # stderr not a terminal (a CI log, nohup): a plain line per look
        # (16, 32, ... rounds), none between them.
        a = self.stubs.make()
        result, document = self.compare_stubs(a, self.stubs.make(factor=0.9), "--rounds", "40")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 2, result.stderr)
        for line, rounds in zip(lines, (16, 32)):
            self.assertRegex(line, r"^compare\.py: %d rounds done, about \d+ s left$" % rounds)

    def test_the_margin_reaches_the_verdict(self):
        # B is 5% faster, with 0.5% noise: a difference at ±2%, equivalence at ±10%.
        cases = [([], "faster", "B faster by"), (["--margin", "10"], "equivalent",
                                                 "equivalent within ±10%")]
        for options, word, text in cases:
            with self.subTest(options):
                a = self.stubs.make(noise=0.005)
                b = self.stubs.make(factor=0.95, noise=0.005)
                result, document = self.compare_stubs(a, b, "--rounds", "12", *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.verdicts(document)["Total"], word)
                self.assertIn(text, result.stdout)
        again = run_compare("analyze", self.path("results.json"), "--margin", "1")
        self.assertIn("margin ±1%", again.stdout)
        self.assertIn("B faster by", again.stdout)

    def test_the_machine_changing_mid_run_is_warned_of(self):
        # Every run from the 57th on (round 28 of 40) takes 60% longer.
        a = self.stubs.make(step_at=56, step=1.6, noise=0.01)
        b = self.stubs.make(step_at=56, step=1.6, noise=0.01)
        result, _ = self.compare_stubs(a, b, "--rounds", "40")
        self.assertRegex(result.stdout, r"warning: drift: the machine changed during the run "
                                        r"\(median of the first 20 rounds -> the last 20\): "
                                        r"A Insert (99|100)\.\d -> 16\d\.\d ms")
        steady = self.stubs.make(noise=0.01)
        result, _ = self.compare_stubs(steady, self.stubs.make(noise=0.01), "--rounds", "16")
        self.assertNotIn("drift", result.stdout)

    def test_saved_results_reanalyze_to_the_same_report(self):
        a = self.stubs.make(drift=0.01)
        b = self.stubs.make(factor=0.9, drift=0.01)
        result, _ = self.compare_stubs(a, b, "--rounds", "6", "--csv", self.path("runs.csv"))
        again = run_compare("analyze", self.path("results.json"))
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(again.stdout, result.stdout)
        with open(self.path("runs.csv")) as f:
            rows = list(csv.DictReader(f))
        self.assertEqual(len(rows), 2 * 7)
        self.assertEqual(rows[0]["warmup"], "True")
        self.assertEqual(rows[0]["insert_s"], "0.1")  # the header names the units
        # Each run names the file it ran, by content.
        for program, label in ((a, "A"), (b, "B")):
            with open(program, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            self.assertEqual({row["sha256"] for row in rows if row["label"] == label}, {digest})
        markdown = run_compare("analyze", self.path("results.json"), "--markdown")
        # Six rounds give no interval at the 98.33% of each of three phases.
        self.assertIn("| phase | B/A | interval | at | verdict |", markdown.stdout)
        self.assertIn("| Insert | 0.900 | none (too few rounds) | 98.33% |", markdown.stdout)

    def test_a_program_runs_with_the_arguments_given_it(self):
        # One program, its DeleteMax the tenths of a second its argument
        # says, and a log of how it was started; in a folder with a space.
        os.mkdir(self.path("with space"))
        log = self.path("argv.log")
        program = self.stubs.script('#!/bin/sh\necho "$*" >> "%s"\necho "Insert: 0.01"\n'
                                    'echo "DeleteMax: 0.0$1"\n' % log,
                                    os.path.join("with space", "prog"))
        quoted = "'%s'" % program
        out = self.path("results.json")
        result = run_compare("--rounds", "4", "--json", out, quoted + " 2 x",
                             quoted + " 3 'y z'")
        self.assertEqual(result.returncode, 0, result.stderr)
        document = strict_json(out)
        self.assertEqual(document["arguments"], {"A": ["2", "x"], "B": ["3", "y z"]})
        self.assertEqual(document["programs"], {"A": program, "B": program})
        self.assertNotIn("identical", [key for key, value in document.items() if value])
        self.assertNotIn("same file", result.stderr)  # the same file, not the same program
        self.assertAlmostEqual(document["analysis"]["phases"]["DeleteMax"]["ratio"]["median"],
                               1.5, places=6)
        with open(log) as f:
            started = f.read().splitlines()
        self.assertEqual(sorted(set(started)), ["2 x", "3 y z"])
        self.assertEqual(len(started), 2 * (4 + 1))
        again = run_compare("analyze", out)
        self.assertIn("A  %s 2 x" % quoted, again.stdout)
        self.assertIn("B  %s 3 'y z'" % quoted, again.stdout)
        # A program's path with a space needs no quoting, as before.
        plain = run_compare("--rounds", "1", program, program)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        self.assertIn("A and B are the same file", plain.stderr)

    def test_programs_of_ones_own_are_compared_by_the_phases_they_print(self):
        # Each phase's seconds from the argument, and one phase the same in both.
        own = self.stubs.script('#!/bin/sh\necho "parse: 0.0$1"\necho "solve (x): 0.05"\n')
        silent = self.stubs.script("#!/bin/sh\nexit 0\n")
        out, table = self.path("own.json"), self.path("own.csv")
        result = run_compare("--rounds", "4", "--json", out, "--csv", table,
                             own + " 2", own + " 4")
        self.assertEqual(result.returncode, 0, result.stderr)
        document = strict_json(out)
        self.assertEqual(document["phases"], ["parse", "solve (x)", "Total"])
        ratios = {phase: entry["ratio"]["median"]
                  for phase, entry in document["analysis"]["phases"].items()}
        self.assertEqual(list(ratios), ["parse", "solve (x)", "Total"])
        for phase, ratio in (("parse", 2.0), ("solve (x)", 1.0), ("Total", 0.09 / 0.07)):
            self.assertAlmostEqual(ratios[phase], ratio, places=9, msg=phase)
        self.assertIn("5% split over 3 phases", result.stdout)
        self.assertEqual(run_compare("analyze", out).stdout, result.stdout)
        with open(table, newline="") as f:
            rows = list(csv.DictReader(f))
        self.assertEqual([row["parse_s"] for row in rows if row["label"] == "B"],
                         ["0.04"] * 5)
        # Programs that print nothing are timed whole: their wall time.
        quiet = self.path("quiet.json")
        result = run_compare("--rounds", "3", "--json", quiet, silent, silent + " x")
        self.assertEqual(result.returncode, 0, result.stderr)
        document = strict_json(quiet)
        self.assertEqual(document["phases"], ["Wall"])
        walls = sorted(run["wall_seconds"] for run in document["runs"]
                       if run["label"] == "A" and not run["warmup"])
        self.assertAlmostEqual(document["analysis"]["phases"]["Wall"]["A"]["median"],
                               walls[1], places=12)
        self.assertIn("95% for its one phase", result.stdout)

    def test_programs_that_print_other_phases_fail_once_and_clearly(self):
        one = self.stubs.script('#!/bin/sh\necho "parse: 0.1"\n')
        other = self.stubs.script('#!/bin/sh\necho "load: 0.1"\n')
        silent = self.stubs.script("#!/bin/sh\nexit 0\n")
        cases = [(one, other, "printed the phases load, where the comparison's first run "
                              "printed parse"),
                 (one, silent, "printed nothing, timed whole, where the comparison's first "
                               "run printed parse"),
                 (silent, one, "printed the phases parse, where the comparison's first run "
                               "printed Wall")]
        for a, b, words in cases:
            with self.subTest(words):
                result = run_compare("--rounds", "2", a, b)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout.count(words), 1, result.stdout)
                self.assertIn("in the warm-up round", result.stdout)
                self.assertNotIn("Traceback", result.stderr)

    def test_same_program_twice_is_warned_of(self):
        a = self.stubs.make()
        result = run_compare("--rounds", "1", a, a)
        self.assertEqual(result.returncode, 0)
        self.assertIn("A and B are the same file", result.stderr)


class FailedRunTest(WithStubs):
    """Each failure ends the comparison with a clear failed run, and every
    completed round is in the --json file."""

    def run_until_failure(self, b, rounds_done, error, *options):
        a = self.stubs.make()
        out = self.path("results.json")
        result = run_compare("--json", out, "--rounds", "8", *options, a, b)
        document = strict_json(out)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(document["analysis"]["rounds"], rounds_done)
        failed = [run for run in document["runs"] if not run["ok"]]
        self.assertEqual(len(failed), 1)
        self.assertIn(error, failed[0]["error"])
        self.assertEqual(result.stdout.count("RUN FAILED"), 1)
        self.assertIn(error, result.stdout)
        return result, document, failed[0]

    def test_a_crashing_program_keeps_the_rounds_done(self):
        b = self.stubs.make(crash_on=3)  # warm-up, then rounds 1 and 2 succeed
        result, _, failed = self.run_until_failure(b, 2, "signal 11")
        self.assertIn("round 3", result.stdout)
        self.assertIn("stub crashing", result.stdout)
        self.assertIn("2 complete rounds", result.stdout)
        self.assertEqual(failed["stderr"], "stub crashing\n")
        self.assertEqual(self.stubs.runs_of(b), 4)  # nothing ran after the failure

    def test_a_program_deleted_mid_run(self):
        b = self.stubs.make(delete_on=3)  # deletes itself in round 3; round 4 cannot start
        self.run_until_failure(b, 3, "could not start: No such file")

    def test_a_background_job_holding_the_output(self):
        b = self.stubs.make(tail="import subprocess; subprocess.Popen(['sleep', '8'])")
        result, _, failed = self.run_until_failure(b, 0, "still holds its output",
                                                   "--timeout", "3")
        self.assertIn("stdout: Insert: 0.1", result.stdout)

    def test_a_flood_of_stderr_is_shown_once_as_an_excerpt(self):
        b = self.stubs.make(stderr="x" * 8_000_000)
        result, _, failed = self.run_until_failure(b, 0, "wrote to standard error")
        self.assertIn("(8000000 bytes in all)", result.stdout)
        self.assertLess(len(result.stdout) + len(result.stderr), 10_000)
        self.assertEqual(failed["stderr_bytes"], 8_000_000)

    def test_a_program_that_prints_nothing(self):
        b = self.stubs.make(output="")
        result, _, _ = self.run_until_failure(b, 0, "printed nothing")
        self.assertNotIn("median ms", result.stdout)  # no table of dashes
        self.assertIn("No complete round", result.stdout)
        # Said once, and no word of priorities no measured run had.
        self.assertEqual(result.stdout.count("printed nothing"), 1, result.stdout)
        self.assertNotIn("Some runs were at raised priority", result.stdout)


class NothingLostTest(WithStubs):
    def test_signals_keep_every_completed_round(self):
        # SIGKILL leaves no chance to save at the end: only a file saved
        # after every run holds the rounds then.
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGKILL):
            with self.subTest(signal.Signals(signum).name):
                out = self.path("%d.json" % signum)
                a, b = self.stubs.make(sleep=0.1), self.stubs.make(sleep=0.1)
                runner = subprocess.Popen([sys.executable, COMPARE, "--json", out, "--rounds",
                                           "100", a, b], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and self.stubs.runs_of(b) < 5:
                    time.sleep(0.05)
                runner.send_signal(signum)
                stdout, _ = runner.communicate(timeout=60)
                document = export.read_json(out)
                ran = self.stubs.runs_of(a) + self.stubs.runs_of(b)
                # Every run that completed is saved; at most the one under way is not.
                self.assertIn(len(document.runs), (ran - 1, ran))
                self.assertGreaterEqual(len(document.runs), 9)
                if signum == signal.SIGKILL:
                    continue
                self.assertEqual(runner.returncode, 128 + signum)
                self.assertIn("interrupted by %s" % signal.Signals(signum).name,
                              document.failure)
                self.assertIn("complete rounds", stdout)

    def test_a_closed_or_full_stdout_still_saves_the_runs(self):
        a, b = self.stubs.make(), self.stubs.make()
        for name, stdout in (("/dev/full", open("/dev/full", "w")), ("closed", None)):
            with self.subTest(name):
                out = self.path("results.json")
                if os.path.exists(out):
                    os.unlink(out)
                command = [sys.executable, COMPARE, "--json", out, "--rounds", "2", a, b]
                if stdout is None:
                    result = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh"] + command,
                                            capture_output=False, stderr=subprocess.PIPE,
                                            text=True, timeout=120)
                else:
                    with stdout:
                        result = subprocess.run(command, stdout=stdout, stderr=subprocess.PIPE,
                                                text=True, timeout=120)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("could not be written to standard output", result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(len(export.read_json(out).runs), 6)


class UsageTest(WithStubs):
    def test_each_help_says_where_the_options_are(self):
        cases = [(["--help"], "'compare.py run --help' lists its options"),
                 (["run", "--help"], "--rounds ROUNDS"),
                 (["analyze", "--help"], "--markdown")]
        for arguments, words in cases:
            with self.subTest(arguments):
                result = run_compare(*arguments)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(words, " ".join(result.stdout.split()))

    def test_bad_arguments_run_nothing(self):
        a = self.stubs.make()
        not_executable = self.path("plain")
        open(not_executable, "w").close()
        os.mkdir(self.path("folder"))
        cases = [
            ("unknown option", ["--bogus", a, a]),
            ("rounds below 1", ["--rounds", "0", a, a]),
            ("rounds not a number", ["--rounds", "many", a, a]),
            ("one program", [a]),
            ("missing program", [a, self.path("missing")]),
            ("missing program with arguments", [a, self.path("missing") + " 1"]),
            ("a quote never closed", [a, a + " 'one"]),
            ("an empty program", [a, ""]),
            ("a program of blanks", [a, "   "]),
            ("not executable", [a, not_executable]),
            ("unknown plot format", ["--plot", "out.jpg", a, a]),
            ("margin out of range", ["--margin", "-1", a, a]),
            ("timeout inf", ["--timeout", "inf", a, a]),
            ("timeout nan", ["--timeout", "nan", a, a]),
            ("timeout zero", ["--timeout", "0", a, a]),
        ]
        for option in ("--json", "--csv", "--plot"):
            name = "out.png" if option == "--plot" else "out"
            cases += [
                ("%s in a missing folder" % option, [option, self.path("no/dir/" + name), a, a]),
                ("%s a folder" % option, [option, self.path("folder"), a, a]
                 if option != "--plot" else [option, self.path("folder.png"), a, a]),
                ("%s under /proc" % option, [option, "/proc/" + name, a, a]),
                # Not the machine's /dev/full: a test never points at a real device.
                ("%s a FIFO" % option, [option, self.path("fifo.png"), a, a]),
            ]
        os.mkdir(self.path("folder.png"))
        os.mkfifo(self.path("fifo.png"))
        cases.append(("two outputs on one path", ["--json", self.path("x"), "--csv",
                                                  self.path("x"), a, a]))
        for name, arguments in cases:
            with self.subTest(name):
                result = run_compare(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("usage:", result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertEqual(self.stubs.runs_of(a), 0)
        self.assertFalse(os.path.exists(self.path("x")))


if __name__ == "__main__":
    unittest.main()
