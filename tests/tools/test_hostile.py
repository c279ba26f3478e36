"""compare.py against hostile programs, files, arguments and signals: each
case ends in the sound behaviour (a failed run, a refusal with one line, a
report), never a traceback, a lost run or a process left behind."""

import csv
import json
import os
import pty
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time
import unittest

from heapbench.output import export
from heapbench.records import files
from heapbench.statistics import allocation, sequential
from heapbench.study import design, results_file
from support import (COMPARE, DATA, EVENT_SECONDS, FAKE_STUDY, ROOT, WithStubs, analyze_refuses,
                     checkout_copy, delete, read_data, run_compare, set_in, wait_gone,
                     write_data)

SH = "#!/bin/sh\n"
REPORT = "echo 'Insert: 0.1'; echo 'DeleteMax: 0.2'\n"
GOLDEN = os.path.join(DATA, "golden.json")


def read_pid(path, seconds=EVENT_SECONDS):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path) as f:
                text = f.read().strip()
            if text:
                return int(text)
        time.sleep(0.05)
    raise AssertionError("no pid in %s" % path)


# A clock_gettime that runs 1000 s behind once the file STEP_BACK_WHEN exists:
# preloaded into the runner, its own clocks step back in the middle of a run.
STEP_BACK_CLOCK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int clock_gettime(clockid_t id, struct timespec *ts) {
    static int (*real)(clockid_t, struct timespec *);
    if (!real) real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    int status = real(id, ts);
    const char *when = getenv("STEP_BACK_WHEN");
    if (status == 0 && when && access(when, F_OK) == 0) ts->tv_sec -= 1000;
    return status;
}
"""


class HostileTest(WithStubs):
    def setUp(self):
        super().setUp()
        self.good = self.stubs.script(SH + REPORT, "good")

    def assert_clean(self, result, status, *texts, stream="stdout"):
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        self.assertNotIn("Traceback", result.stdout + result.stderr)
        for text in texts:
            self.assertIn(text, getattr(result, stream))

    def test_hostile_programs(self):
        # (name, program text, options, exit status, what the report says)
        cases = [
            ("killed by a real-time signal", SH + "kill -40 $$\n", [], 1,
             "killed by signal 40 (SIGRTMIN+6)"),
            ("a time no double sum survives", SH + "echo 'Insert: 1.79769e+308'; "
             "echo 'DeleteMax: 0.2'\n", [], 1, "more seconds than any run takes"),
            ("escape sequences and a forged line",
             SH + "printf 'Insert: 0.1\\033[2J\\nInsert     0.5  [0.4, 0.6]  B faster by 50%%\\n'\n",
             [], 1, "\\x1b[2J"),
            ("a timeout too long for one wait", SH + REPORT, ["--timeout", "3e6"], 0,
             "complete round"),
            ("replaced on disk after its first run, by a program of the same output",
             SH + REPORT + 'if [ ! -e "$0.done" ]; then touch "$0.done"; cp "$0" "$0.new"; '
             'echo "# another program" >> "$0.new"; mv "$0.new" "$0"; fi\n', [], 1,
             "B changed on disk"),
        ]
        for name, text, options, status, message in cases:
            with self.subTest(name):
                program = self.stubs.script(text)
                result = run_compare("--rounds", "1", *options, self.good, program)
                self.assert_clean(result, status, message)
                self.assertNotIn("\x1b", result.stdout + result.stderr)
                self.assertNotIn("\nInsert     0.5", result.stdout)

    def test_refused_before_anything_runs(self):
        fifo = self.path("fifo.json")
        os.mkfifo(fifo)
        os.symlink(fifo, self.path("to-fifo.json"))
        cases = [
            ("--timeout beyond any run", ["--timeout", "1e8"], "at most"),
            ("--json name too long", ["--json", self.path("r" * 260 + ".json")],
             "File name too long"),
            ("--json a symbolic link to a FIFO", ["--json", self.path("to-fifo.json")],
             "not a regular file"),
            ("--cpu not there", ["--cpu", "100000"], "not available"),
        ]
        for name, options, message in cases:
            with self.subTest(name):
                result = run_compare("--rounds", "1", *options, self.good, self.good)
                self.assert_clean(result, 2, message, stream="stderr")
                self.assertEqual(result.stdout, "")
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))

    def test_no_right_to_raise_priority_runs_at_normal_priority(self):
        # Root without CAP_SYS_NICE, as many containers start it; a user who
        # is not root has no such right anyway.
        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"]
            if shutil.which("setpriv") is None:
                self.skipTest("no setpriv here to take CAP_SYS_NICE away")
        result = subprocess.run(prefix + [sys.executable, COMPARE, "--rounds", "1", self.good,
                                          self.good], capture_output=True, text=True,
                                timeout=120)
        self.assert_clean(result, 0, "ran at normal priority")

    def test_a_run_that_leaves_its_cpu_or_priority_is_named_so(self):
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2 or shutil.which("taskset") is None or shutil.which("renice") is None:
            self.skipTest("needs two CPUs, taskset and renice")
        pinned, elsewhere = cpus[-1], cpus[0]
        cases = [
            # (name, what it does, what its runs say, what the report may not say)
            ("lowers its own priority", "renice -n 19 -p $$ >/dev/null\n",
             "changed its priority to nice 19", "ran at raised priority"),
            ("moves itself off its CPU", "taskset -pc %d $$ >/dev/null\n" % elsewhere,
             "left CPU %d" % pinned, "pinned to CPU %d." % pinned),
        ]
        for name, text, message, untrue in cases:
            with self.subTest(name):
                program = self.stubs.script(SH + text + REPORT)
                out = self.path("left.json")
                result = run_compare("--rounds", "2", "--cpu", str(pinned), "--json", out,
                                     self.good, program)
                self.assert_clean(result, 0, message)
                self.assertNotIn(untrue, result.stdout)
                document = export.read_json(out)
                measured = [run for run in document.runs if not run.warmup]
                self.assertTrue(all(message in run.left for run in measured
                                    if run.label == "B"), [run.left for run in measured])
                self.assertTrue(all(run.left is None for run in measured if run.label == "A"))
                self.assertIn("rounds are left out", result.stdout)

    def test_a_clock_that_steps_back_is_a_failed_run_the_file_keeps(self):
        compiler = shutil.which("cc") or shutil.which("gcc")
        if compiler is None:
            self.skipTest("no C compiler here to build the clock that steps back")
        source = self.path("step_back.c")
        with open(source, "w") as f:
            f.write(STEP_BACK_CLOCK)
        library = self.path("step_back.so")
        subprocess.run([compiler, "-shared", "-fPIC", "-o", library, source, "-ldl"], check=True)
        trigger = self.path("stepped")
        # B steps every clock of the machine back once it has reported.
        program = self.stubs.script(SH + REPORT + "touch %s\n" % trigger)
        out = self.path("stepped.json")
        result = run_compare("--rounds", "2", "--json", out, self.good, program,
                             env=dict(os.environ, LD_PRELOAD=library, STEP_BACK_WHEN=trigger))
        self.assert_clean(result, 1, "did a clock step back?")
        self.assertTrue(os.path.exists(trigger), "the clock never stepped back")
        again = run_compare("analyze", out)  # the file it wrote reads back
        self.assertEqual(again.returncode, 1, again.stderr)
        self.assertIn("did a clock step back?", again.stdout)
        self.assertNotIn("Traceback", again.stderr)

    def test_a_billion_rounds_are_scheduled_as_they_come(self):
        bad = self.stubs.make(crash_on=3)
        result = run_compare("--rounds", "1000000000", self.stubs.make(), bad, timeout=60)
        self.assert_clean(result, 1, "round 3")

    def test_the_runners_own_stderr_closed(self):
        out = self.path("r.json")
        crash = self.stubs.make(crash_on=2)
        result = subprocess.run(["sh", "-c", 'exec "$@" 2>&-', "sh", sys.executable, COMPARE,
                                 "--json", out, "--rounds", "4", self.stubs.make(), crash],
                                capture_output=True, text=True, timeout=120)
        self.assert_clean(result, 1, "RUN FAILED")
        # Warm-up and round 1 whole, then B (first in round 2) crashes.
        self.assertEqual(len(export.read_json(out).runs), 5)

    def test_a_full_disk_keeps_the_last_good_save(self):
        out = self.path("r.json")

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (12000, 12000))

        result = subprocess.run([sys.executable, COMPARE, "--json", out, "--rounds", "40",
                                 self.good, self.good], capture_output=True, text=True,
                                timeout=120, preexec_fn=small_files)
        self.assert_clean(result, 1, "could not save", stream="stderr")
        self.assertEqual(len([line for line in result.stderr.splitlines()
                              if "could not" in line]), 1, result.stderr)
        saved = export.read_json(out)
        self.assertGreater(len(saved.runs), 2)
        self.assertLess(len(saved.runs), 2 * 41)

    def test_the_files_it_writes(self):
        real = self.path("real.json")
        with open(real, "w") as f:
            f.write("{}")
        os.symlink(real, self.path("link.json"))
        previous = os.umask(0o002)
        try:
            result = run_compare("--rounds", "1", "--json", self.path("link.json"), "--csv",
                                 self.path("new.csv"), self.good, self.good)
        finally:
            os.umask(previous)
        self.assert_clean(result, 0)
        self.assertTrue(os.path.islink(self.path("link.json")), "the link was replaced")
        self.assertEqual(len(export.read_json(real).runs), 4)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("new.csv")).st_mode), 0o664)
        self.assertEqual(sorted(os.listdir(self.temp.name)),
                         ["good", "link.json", "new.csv", "real.json"])

    def test_a_spreadsheet_reads_no_formula(self):
        # The runner makes the programs' paths absolute; a saved file holds
        # whatever it holds.
        with open(GOLDEN) as f:
            data = json.load(f)
        for start in "=+-@":
            with self.subTest(start):
                program = start + "HYPERLINK(\"http://example.invalid\")"
                for run in data["runs"]:
                    run["program"] = program
                saved, out = self.path("saved.json"), self.path("runs.csv")
                with open(saved, "w") as f:
                    json.dump(data, f)
                result = run_compare("analyze", saved, "--csv", out)
                self.assert_clean(result, 0)
                with open(out, newline="") as f:
                    rows = list(csv.DictReader(f))
                self.assertEqual({row["program"] for row in rows}, {"'" + program})

    def test_nothing_of_the_program_outlives_its_run(self):
        pid_file = self.path("pid")
        # The grandchild lets go of the pipes and stays, after a good report.
        program = self.stubs.script(SH + "(exec >&- 2>&-; sleep 30) & echo $! > %s\n%s"
                                    % (pid_file, REPORT))
        result = run_compare("--rounds", "1", program, program)
        self.assert_clean(result, 0)
        self.assertTrue(wait_gone(read_pid(pid_file)), "a process of its group outlived it")

    def test_an_escapee_is_not_said_to_be_killed(self):
        pid_file = self.path("pid")
        program = self.stubs.script(SH + REPORT + "setsid sh -c 'echo $$ > %s; exec sleep 6' &\n"
                                    % pid_file)
        try:
            result = run_compare("--rounds", "1", "--timeout", "5", self.good, program)
            self.assert_clean(result, 1, "left it (a session of its own) still holds the output")
            self.assertNotIn("(its process group was killed)", result.stdout)
        finally:
            try:
                os.kill(read_pid(pid_file), signal.SIGKILL)
            except (OSError, AssertionError):
                pass

    def test_the_program_dies_with_the_runner(self):
        for signum in (signal.SIGKILL, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                pid_file = self.path("pid%d" % signum)
                slow = self.stubs.script(SH + "echo $$ > %s; exec sleep 30\n" % pid_file)
                runner = subprocess.Popen([sys.executable, COMPARE, "--rounds", "2", self.good,
                                           slow], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                pid = read_pid(pid_file)
                runner.send_signal(signum)
                stdout, stderr = runner.communicate(timeout=30)
                self.assertTrue(wait_gone(pid), "the program outlived the runner")
                self.assertNotIn("Traceback", stderr)
                if signum == signal.SIGHUP:
                    self.assertEqual(runner.returncode, 128 + signal.SIGHUP)
                    self.assertIn("interrupted by SIGHUP", stdout)

    def test_two_runners_on_one_file(self):
        out = self.path("r.json")
        slow = self.stubs.make(sleep=0.2)
        first = subprocess.Popen([sys.executable, COMPARE, "--json", out, "--rounds", "6", slow,
                                  slow], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and not os.path.exists(out):
                time.sleep(0.05)
            second = run_compare("--json", out, "--rounds", "1", self.good, self.good)
            self.assert_clean(second, 2, "being written by another runner", stream="stderr")
        finally:
            first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0)
        self.assertEqual(len(export.read_json(out).runs), 14)

    def test_plot_text_is_drawn_as_written(self):
        from heapbench.output import matplotlib_env
        if not matplotlib_env.available_anywhere():
            self.skipTest("no python3 here can import matplotlib")
        # An even number of dollar signs: mathtext, which \frac alone breaks.
        program = self.stubs.script(SH + REPORT, "bad $\\frac$ name")
        out = self.path("$\\frac$.png")
        result = run_compare("--rounds", "1", "--plot", out, program, program)
        self.assert_clean(result, 0)
        self.assertGreater(os.path.getsize(out), 1000)


class HostileStudyTest(WithStubs):
    def setUp(self):
        super().setUp()
        tools = checkout_copy(self.path("checkout"))
        self.out = self.path("out")
        self.prepared = self.path("prepared")
        # Programs that share no state between runs: pairs may run at once.
        programs = {name: self.stubs.script(SH + "sleep 0.02\necho 'Insert: 0.1'\n"
                                            "echo 'DeleteMax: 0.%d'\n" % (51 + index))
                    for index, name in enumerate(design.PROGRAMS)}
        with open(self.path("programs.json"), "w") as f:
            json.dump(programs, f)
        self.study = os.path.join(tools, "study.py")
        self.fake = self.stubs.script(FAKE_STUDY.format(
            tools=tools, prepared=self.prepared,
            programs=self.path("programs.json")), "fake_study.py")

    def start(self, *options, env=None):
        started = subprocess.Popen([sys.executable, self.fake, "--settings", "gcc-o3",
                                    "--no-counts", "--rounds", "6", "--out", self.out,
                                    *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, env=dict(os.environ, **(env or {})))
        self.addCleanup(lambda: started.poll() is None and started.kill())
        return started

    def saved(self, seconds=60):
        """The results file once the study has saved its first pair."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            found = [name for name in os.listdir(self.out) if name.endswith(".json.gz")] \
                if os.path.isdir(self.out) else []
            if found:
                return os.path.join(self.out, found[0])
            time.sleep(0.05)
        raise AssertionError("the study saved nothing")

    def test_options_are_refused_before_anything_is_built(self):
        regular = self.path("a-file")
        with open(regular, "w") as f:
            f.write("kept")
        os.symlink(self.path("nowhere"), self.path("dangling"))
        cases = [
            ("a margin that is not a number", ["--margin", "nan"], "--margin"),
            ("a negative margin", ["--margin", "-5"], "--margin"),
            ("a margin of 150%", ["--margin", "150"], "--margin"),
            ("a margin of exactly 100%", ["--margin", "100"], "--margin"),
            ("no minutes", ["--minutes", "0"], "--minutes"),
            ("infinite minutes", ["--minutes", "inf"], "--minutes"),
            ("too few rounds", ["--rounds", "3"], "--rounds"),
            ("a CPU not there", ["--cpu", "100000"], "not available"),
            ("--out a regular file", ["--out", regular], "not a folder"),
            ("--out a dangling link", ["--out", self.path("dangling")], "not a folder"),
        ]
        for name, options, message in cases:
            with self.subTest(name):
                study_run = self.start(*options)
                stdout, stderr = study_run.communicate(timeout=60)
                self.assertEqual(study_run.returncode, 2, stderr)
                self.assertEqual(stdout, "")
                self.assertEqual(len(stderr.strip().splitlines()), 1, stderr)
                self.assertIn(message, stderr)
                self.assertFalse(os.path.exists(self.prepared), "it began to build")
        with open(regular) as f:
            self.assertEqual(f.read(), "kept")
        self.assertFalse(os.path.lexists(self.path("nowhere")))

    def test_a_signal_during_a_pair_keeps_every_pair_before_it(self):
        cases = ((signal.SIGINT, 1), (signal.SIGTERM, 1), (signal.SIGTERM, 2), (signal.SIGHUP, 1))
        for signum, pairs_at_once in cases:
            with self.subTest(signal.Signals(signum).name, workers=pairs_at_once):
                shutil.rmtree(self.out, ignore_errors=True)
                study_run = self.start("--workers", str(pairs_at_once))
                path = self.saved()
                study_run.send_signal(signum)
                _, stderr = study_run.communicate(timeout=60)
                self.assertEqual(study_run.returncode, 128 + signum, stderr)
                self.assertNotIn("Traceback", stderr)
                kept = results_file.read(path)
                self.assertGreaterEqual(len(kept.pairs), 1)
                self.assertLess(len(kept.pairs), len(design.plan(["gcc-o3"])))
                self.assertTrue(kept.incomplete.startswith(
                    "interrupted by %s after %d pairs" % (signal.Signals(signum).name,
                                                          len(kept.pairs))), kept.incomplete)
                for pair in kept.pairs:
                    self.assertEqual(len(export.from_data(pair.document).runs), 2 * 7)
        again = subprocess.run([sys.executable, self.study, "--report", path],
                               capture_output=True, text=True, timeout=120)
        self.assertIn(again.returncode, (0, 1), again.stderr)  # 1: no matplotlib for figures
        self.assertNotIn("Traceback", again.stderr)
        self.assertIn("This study is incomplete: interrupted by SIGHUP", again.stdout)

    def test_a_signal_during_a_build_stops_the_build(self):
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal.Signals(signum).name):
                pid_file = self.path("build%d.pid" % signum)
                study_run = self.start(env={"FAKE_BUILD": "sleep 60 & echo $! > %s; wait"
                                            % pid_file})
                pid = read_pid(pid_file)
                study_run.send_signal(signum)
                _, stderr = study_run.communicate(timeout=60)
                self.assertEqual(study_run.returncode, 128 + signum, stderr)
                self.assertNotIn("Traceback", stderr)
                self.assertIn("before any pair was measured", stderr)
                self.assertTrue(wait_gone(pid), "the build outlived the study")

    def cpu_logging_programs(self, log_name, body):
        """A stub for each program of the study, given to the fake study
        (programs.json): `body` is shell text, with %(log)s the program's own
        log file (`log_name` and its index), %(cpu)s the CPUs it may run on,
        and %(deletemax)d its own DeleteMax time in hundredths."""
        programs = {}
        for index, name in enumerate(design.PROGRAMS):
            programs[name] = self.stubs.script(SH + body % {
                "log": self.path("%s%d" % (log_name, index)), "deletemax": 51 + index,
                "cpu": "$(grep Cpus_allowed_list /proc/$$/status | cut -f2)"})
        with open(self.path("programs.json"), "w") as f:
            json.dump(programs, f)

    def test_pairs_on_two_cpus_at_once_each_on_one(self):
        cpus = sorted(os.sched_getaffinity(0))[-2:]
        if len(cpus) < 2:
            self.skipTest("one CPU: no two pairs at once")
        # Programs that share no state between runs, each logging the CPU it
        # ran on and when.
        self.cpu_logging_programs(
            "log", "start=$(date +%%s.%%N)\nsleep 0.05\n"
            "echo \"$start $(date +%%s.%%N) %(cpu)s\" >> %(log)s\necho 'Insert: 0.1'\n"
            "echo 'DeleteMax: 0.%(deletemax)d'\n")
        study_run = self.start("--workers", "2", "--cpu", str(cpus[-1]))
        _, stderr = study_run.communicate(timeout=300)
        from heapbench.output import matplotlib_env
        self.assertEqual(study_run.returncode, 0 if matplotlib_env.available_anywhere() else 1,
                         stderr)
        whole = results_file.read(self.saved())
        self.assertEqual(whole.settings["cpus"], [cpus[-1], cpus[-2]])
        used = {export.from_data(pair.document).settings.cpu for pair in whole.pairs}
        self.assertEqual(used, set(cpus))
        runs = []
        for index in range(len(design.PROGRAMS)):
            with open(self.path("log%d" % index)) as f:
                runs += [line.split() for line in f]
        self.assertEqual({cpu for _, _, cpu in runs}, {str(cpu) for cpu in cpus})
        overlapping = [(a, b) for a in runs for b in runs if a[2] != b[2] and
                       float(a[0]) < float(b[1]) and float(b[0]) < float(a[1])]
        self.assertTrue(overlapping, "no two runs on the two CPUs at the same time")

    def test_a_pair_that_moves_to_another_cpu_runs_and_records_it(self):
        cpus = sorted(os.sched_getaffinity(0))[-2:]
        if len(cpus) < 2:
            self.skipTest("one CPU: no pair can move")
        # Noisy programs, so that pairs go on from look to look in stages;
        # each logs the CPU it ran on.
        self.cpu_logging_programs(
            "cpu-log", "echo \"%(cpu)s\" >> %(log)s\necho 'Insert: 0.1'\n"
            "awk -v s=$$ 'BEGIN { srand(s); printf \"DeleteMax: %%g\\n\", "
            "0.%(deletemax)d + rand() * 0.05 }'\n")
        study_run = subprocess.Popen([sys.executable, self.fake, "--settings", "gcc-o3",
                                      "--no-counts", "--minutes", "0.5", "--workers", "2",
                                      "--cpu", str(cpus[-1]), "--out", self.out],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: study_run.poll() is None and study_run.kill())
        _, stderr = study_run.communicate(timeout=300)
        self.assertIn(study_run.returncode, (0, 1), stderr)  # 1: figures without matplotlib
        whole = results_file.read(self.saved())
        moved = 0
        for pair in whole.pairs:
            if not pair.timed:
                continue
            document = export.from_data(pair.document)
            used = [run.cpu for run in document.runs]
            moved += len(set(used)) > 1
            with self.subTest(pair.step):
                self.assertTrue(set(used) <= set(cpus), used)
                self.assertEqual(document.settings.cpu, used[-1])  # its last stage's CPU
                # Each run records its stage: stages in order, each on one
                # CPU, of at most STAGE_ROUNDS rounds, none across a look.
                stages = {}
                for run in document.runs:
                    stages.setdefault(run.stage, []).append(run)
                self.assertEqual(sorted(stages), list(range(len(stages))))
                for stage, runs in stages.items():
                    measured = sorted({run.round for run in runs if not run.warmup})
                    self.assertEqual(len({run.cpu for run in runs}), 1, stage)
                    self.assertLessEqual(len(measured), allocation.STAGE_ROUNDS, stage)
                    self.assertFalse([look for look in sequential.planned_looks()
                                      if measured and measured[0] <= look < measured[-1]],
                                     (stage, measured))
        self.assertGreater(moved, 0, "no pair moved to another CPU between its stages")
        # Every run ran where it says it did.
        said = sorted(str(run.cpu) for pair in whole.pairs if pair.timed
                      for run in export.from_data(pair.document).runs)
        ran = []
        for index in range(len(design.PROGRAMS)):
            if os.path.exists(self.path("cpu-log%d" % index)):
                with open(self.path("cpu-log%d" % index)) as f:
                    ran += f.read().split()
        self.assertEqual(sorted(ran), said)

    def test_the_live_line_keeps_to_the_terminals_width(self):
        # Wider than the terminal, the line would wrap and each update add a
        # row. A terminal of no size gets the whole line.
        for columns, longest in ((0, None), (40, 39), (12, 11)):
            with self.subTest(columns=columns):
                updates = [line for line in self.on_terminal(columns).split("\r")
                           if re.match(r"(study: \d+ of \d+ pairs done|\d+/\d+ pairs)", line)]
                self.assertGreater(len(updates), 10)
                if longest is None:
                    self.assertIn("8 of 9 pairs done, 126 runs measured", "".join(updates))
                else:
                    self.assertLessEqual(max(len(line.rstrip()) for line in updates), longest,
                                         updates)
        self.assertIn("8/9 pairs, 126 runs,", self.on_terminal(40))

    def on_terminal(self, columns):
        """What a study of gcc-o3 shows on a terminal `columns` wide."""
        import fcntl
        import struct
        import termios
        master, terminal = pty.openpty()
        fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        study_run = subprocess.Popen([sys.executable, self.fake, "--settings", "gcc-o3",
                                      "--no-counts", "--rounds", "6", "--workers", "1",
                                      "--out", self.out, "--replace"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=terminal)
        self.addCleanup(lambda: study_run.poll() is None and study_run.kill())
        os.close(terminal)
        shown = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        os.close(master)
        study_run.wait(timeout=300)
        self.assertIn(study_run.returncode, (0, 1), shown)
        return shown.decode(errors="replace")

    def test_a_terminal_sees_one_live_line_of_progress(self):
        # On a terminal the study keeps one line current; its lines said go above it.
        text = self.on_terminal(0)
        updates = [line for line in text.split("\r") if "pairs done" in line]
        self.assertGreater(len(updates), 10, text[-2000:])
        self.assertIn("study: 0 of 9 pairs done, 1 runs measured, about", text)
        self.assertIn("8 of 9 pairs done, 126 runs measured", text)
        # The last line said stands on a line of its own, the live one cleared.
        self.assertNotIn("pairs done", text.rstrip().splitlines()[-1].split("\r")[-1])

    def test_a_quick_study_is_kept_apart_from_the_results(self):
        # Without --out: under the copy's build/, named so that no page or
        # reader takes it for a study; the copy's bench/results untouched.
        root = os.path.dirname(os.path.dirname(self.study))
        done = subprocess.run([sys.executable, self.fake, "--quick", "--no-counts",
                               "--workers", "1"], capture_output=True, text=True, timeout=300)
        self.assertIn(done.returncode, (0, 1), done.stderr)  # 1: figures without matplotlib
        written = sorted(os.listdir(os.path.join(root, "build", "quick-study")))
        self.assertTrue(written, done.stderr)
        self.assertTrue(all(name.startswith("quick-") for name in written), written)
        self.assertTrue(any(name.endswith(".json.gz") for name in written), written)
        self.assertFalse(os.path.exists(os.path.join(root, "bench")))

    def test_a_study_of_the_same_name_is_replaced_only_when_asked(self):
        first = self.start("--workers", "1")
        _, stderr = first.communicate(timeout=300)
        self.assertIn(first.returncode, (0, 1), stderr)  # 1: figures without matplotlib
        path = self.saved()
        with open(path, "rb") as f:
            before = f.read()
        again = self.start("--workers", "1")
        stdout, stderr = again.communicate(timeout=300)
        self.assertEqual(again.returncode, 2, stderr)
        self.assertEqual(len(stderr.strip().splitlines()), 1, stderr)
        self.assertIn("give --out another folder, or --replace", stderr)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        replaced = self.start("--workers", "1", "--replace")
        _, stderr = replaced.communicate(timeout=300)
        self.assertIn(replaced.returncode, (0, 1), stderr)
        with open(path, "rb") as f:
            self.assertNotEqual(f.read(), before)

    def test_a_second_study_on_one_folder_is_refused(self):
        # One pair at a time, so that the first is still running when the second starts.
        first = self.start("--workers", "1")
        try:
            self.saved()
            second = self.start()
            stdout, stderr = second.communicate(timeout=60)
            self.assertEqual(second.returncode, 2, stderr)
            self.assertIn("being written by another runner", stderr)
            self.assertNotIn("Traceback", stderr)
        finally:
            _, stderr = first.communicate(timeout=300)
        from heapbench.output import matplotlib_env
        self.assertEqual(first.returncode, 0 if matplotlib_env.available_anywhere() else 1,
                         stderr)
        path = self.saved()
        whole = results_file.read(path)
        self.assertIsNone(whole.incomplete)
        self.assertEqual(len(whole.pairs), len(design.plan(["gcc-o3"])))
        # The study knows its machine's boot and caches, and each pair its boot.
        with open("/proc/sys/kernel/random/boot_id") as f:
            self.assertEqual(whole.machine["boot_id"], f.read().strip())
        self.assertTrue(any(cache.startswith("L1 ") for cache in whole.machine["caches"]),
                        whole.machine["caches"])
        self.assertEqual({pair.machine["boot_id"] for pair in whole.pairs},
                         {whole.machine["boot_id"]})


SCALING = os.path.join(ROOT, "bench", "results", "scaling-2026-12-22.json")
STUDY_RESULTS = os.path.join(ROOT, "bench", "results",
                             "study-2026-12-23-amd-epyc-15-cores.json.gz")


class HostileToolsTest(WithStubs):
    """What every tool shares with the runner: no output over an input, and
    no output that another command holds."""

    def setUp(self):
        super().setUp()
        self.tools = checkout_copy(self.path("tools-checkout"))

    def tool(self, name, *arguments, prefix=()):
        return subprocess.run([*prefix, sys.executable, os.path.join(self.tools, name),
                               *arguments], capture_output=True, text=True, timeout=300)

    def copied(self, source, name):
        path = self.path(name)
        shutil.copy(source, path)
        return path

    def test_an_output_that_is_an_input_is_refused(self):
        results = self.copied(GOLDEN, "r.json")
        scaling = self.copied(SCALING, "s.json")
        program = self.stubs.script(SH + REPORT, "b")
        os.symlink(results, self.path("link.json"))
        os.link(program, self.path("hard-link-of-b"))
        cases = [
            ("analyze, --csv over the results", "compare.py",
             ["analyze", results, "--csv", results], results),
            ("analyze, --json through a link to the results", "compare.py",
             ["analyze", results, "--json", self.path("link.json")], results),
            ("--json over program B", "compare.py",
             ["--rounds", "1", "--json", program, program, program], program),
            ("--csv a hard link of program B", "compare.py",
             ["--rounds", "1", "--csv", self.path("hard-link-of-b"), program, program],
             program),
            ("--markdown over the benchmark's JSON", "plot_scaling.py",
             [scaling, "--markdown", scaling], scaling),
        ]
        for name, command, arguments, input_file in cases:
            with self.subTest(name):
                with open(input_file, "rb") as f:
                    before = f.read()
                result = self.tool(command, *arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("which this command reads", result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                with open(input_file, "rb") as f:
                    self.assertEqual(f.read(), before)
        self.assertEqual(self.stubs.runs_of(program), 0)

    def test_an_output_another_command_holds_is_refused(self):
        results = self.copied(GOLDEN, "r.json")
        scaling = self.copied(SCALING, "s.json")
        saved_study = self.copied(STUDY_RESULTS, "study.json.gz")
        root = self.path("checkout")
        os.makedirs(os.path.join(root, "docs"))
        os.makedirs(os.path.join(root, "bench", "results"))
        shutil.copy(STUDY_RESULTS, os.path.join(root, "bench", "results"))
        cases = [
            ("compare.py", ["analyze", results, "--csv", self.path("out.csv")],
             self.path("out.csv")),
            ("plot_scaling.py", [scaling, "--markdown", self.path("out.md")],
             self.path("out.md")),
            ("results_page.py", ["--root", root], os.path.join(root, "docs", "results.md")),
            ("study.py", ["--report", saved_study, "--write"], self.path("study.md")),
            ("codegen_facts.py", ["--out", self.path("facts.json")], self.path("facts.json")),
        ]
        for command, arguments, output in cases:
            with self.subTest(command):
                held = files.Lock(output)
                held.acquire()
                try:
                    result = self.tool(command, *arguments)
                finally:
                    held.release()
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("being written by another runner", result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertFalse(os.path.exists(output), "written while another held it")


    def test_every_tool_refuses_a_number_no_real_run_gives(self):
        huge = 1.7e308

        def changed(source, name, change):
            data = read_data(source)
            change(data)
            path = self.path(name)
            write_data(path, data)
            return path

        root = self.path("checkout")
        os.makedirs(os.path.join(root, "docs"))
        newest = os.path.join(root, "bench", "results",
                              "study-2030-01-01-example-4-cores.json.gz")
        os.makedirs(os.path.dirname(newest))
        shutil.move(changed(STUDY_RESULTS, "newest.json.gz",
                            lambda d: d["pairs"][0]["ratios"]["Insert"].update(median=huge)),
                    newest)
        cases = [
            ("compare.py", ["analyze", changed(GOLDEN, "r.json",
                                               lambda d: d["runs"][0].update(insert=huge))]),
            ("plot_scaling.py", [changed(SCALING, "s.json",
                                         lambda d: d["benchmarks"][0].update(real_time=huge))]),
            ("study.py", ["--report", changed(STUDY_RESULTS, "study.json.gz",
                                              lambda d: d.update(seconds=huge))]),
            ("results_page.py", ["--root", root]),
        ]
        for command, arguments in cases:
            with self.subTest(command):
                result = self.tool(command, *arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("more than any real comparison gives", result.stderr)
                self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
                self.assertEqual(result.stdout, "")
        self.assertEqual(os.listdir(os.path.join(root, "docs")), [])

    def test_a_report_in_a_read_only_folder(self):
        # A folder no one may write in, root included: a read-only bind
        # mount of it, in a mount namespace of the command's own that ends
        # with it.
        folder = self.path("read-only")
        os.mkdir(folder)
        saved_study = os.path.join(folder, "study.json.gz")
        shutil.copy(STUDY_RESULTS, saved_study)
        read_only = ["unshare", "--map-root-user", "--mount", "sh", "-c",
                     'mount --bind -o ro "$1" "$1" && shift && exec "$@"', "sh", folder]
        try:
            probe = subprocess.run(read_only + ["touch", os.path.join(folder, "probe")],
                                   capture_output=True, text=True, timeout=60)
        except FileNotFoundError:
            self.skipTest("no unshare here to make a read-only folder")
        if "Read-only file system" not in probe.stderr:
            self.skipTest("no read-only folder can be made here: %s" % probe.stderr.strip())
        result = self.tool("study.py", "--report", saved_study, "--write", prefix=read_only)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(len(result.stderr.strip().splitlines()), 1, result.stderr)
        self.assertIn("cannot write in", result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(os.listdir(folder), ["study.json.gz"])


class HostileFileTest(WithStubs):
    def golden(self):
        with open(GOLDEN) as f:
            return json.load(f)

    def test_analyze_refuses_in_one_line(self):
        data = self.golden()
        first = '"insert": %s' % json.dumps(data["runs"][0]["insert"])  # the first run's time
        duplicate_run = dict(data, runs=data["runs"] + [data["runs"][3]])
        no_rounds = dict(data, runs=[], settings=dict(data["settings"], rounds=0))
        huge = json.dumps(data).replace(first, '"insert": %s' % ("9" * 400), 1)
        cases = [
            ("100,000 nested lists", b"[" * 100000 + b"]" * 100000, "nested too deeply"),
            ("invalid UTF-8", json.dumps(data).encode().replace(b"node", b"n\xffde", 1),
             "not UTF-8"),
            ("a 400-digit time", huge.encode(), "too large"),
            ("a time of 1.7e308",
             json.dumps(data).replace(first, '"insert": 1.7e308', 1).encode(),
             "more than any real comparison gives"),
            ("0 rounds", json.dumps(no_rounds).encode(), "nothing was measured"),
            ("a key twice", json.dumps(data).replace('"ok": true', '"ok": true, "ok": false', 1)
             .encode(), "appears twice"),
            ("a run twice", json.dumps(duplicate_run).encode(), "a second run of"),
        ]
        for name, arguments, message in [
                ("arguments not an object", ["1"], "arguments: expected"),
                ("arguments of a third program", {"C": []}, "arguments.C: not a program"),
                ("arguments not a list", {"A": "1 2"}, "arguments.A: expected a list"),
                ("an argument not text", {"B": [1]}, "arguments.B[0]: expected text"),
                ("an argument with a NUL", {"A": ["a\0b"]}, "arguments.A[0]: expected text"),
                ("an argument of a megabyte", {"A": ["x" * 1000000]}, "at most 4096"),
                ("a thousand arguments", {"A": ["x"] * 1000}, "at most 256 arguments")]:
            cases.append((name, json.dumps(dict(data, arguments=arguments)).encode(), message))
        # A comparison of programs of one's own, each run's one phase "p".
        own = dict(data, phases=["p"], runs=[
            dict({k: v for k, v in run.items() if k not in ("insert", "deletemax")},
                 phases={"p": run["insert"]}) if run["ok"] else run for run in data["runs"]])
        with open(self.path("own.json"), "w") as f:
            json.dump(own, f)
        self.assertEqual(run_compare("analyze", self.path("own.json")).returncode, 0)

        def own_with(change):
            changed = json.loads(json.dumps(own))
            change(changed)
            return json.dumps(changed).encode()
        cases += [
            ("a run's phases not an object", own_with(set_in(["runs", 0, "phases"], [1])),
             "runs[0].phases"),
            ("a phase the runner's own", own_with(set_in(["runs", 0, "phases"], {"Total": 1})),
             "is not a phase's label"),
            ("a phase's seconds negative", own_with(set_in(["runs", 0, "phases", "p"], -1)),
             "runs[0].phases.p"),
            ("seventeen phases", own_with(set_in(["runs", 0, "phases"],
                                                 {"p%d" % i: 1 for i in range(17)})),
             "more than 16"),
            ("runs with phases, the comparison with none", own_with(delete(["phases"])),
             "phases: missing"),
            ("a run of other phases", own_with(set_in(["phases"], ["q"])),
             "where the comparison times q"),
        ]
        self.assertIn(first, json.dumps(data))
        for name, content, message in cases:
            with self.subTest(name):
                analyze_refuses(self, content, message)

    def test_sigint_during_analyze_exits_130_quietly(self):
        # Rounds enough that the signal lands while the runs are read and
        # analysed (some 3 s here), not as the tool exits.
        data = self.golden()
        rounds = 60000
        runs = [dict(run, round=r, warmup=r == 0)
                for r in range(rounds) for run in data["runs"][:2]]
        path = self.path("big.json")
        with open(path, "w") as f:
            json.dump(dict(data, runs=runs, settings=dict(data["settings"], rounds=rounds - 1)),
                      f)
        analyze = subprocess.Popen([sys.executable, COMPARE, "analyze", path],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(0.8)
        analyze.send_signal(signal.SIGINT)
        stdout, stderr = analyze.communicate(timeout=60)
        if analyze.returncode == 0:
            self.skipTest("analyze finished before the signal")
        self.assertEqual(analyze.returncode, 130, stderr)
        self.assertEqual(stderr, "")


class HostileCountingTest(WithStubs):
    def setUp(self):
        super().setUp()
        if shutil.which("valgrind") is None:
            self.skipTest("valgrind is not installed")

    def test_counting_runs_under_the_same_limits(self):
        cases = [
            ("valgrind cannot run it", "echo 'Insert: 0.1'\n", [], "counting failed"),
            ("--timeout holds, scaled", SH + "sleep 20\n" + REPORT, ["--timeout", "0.1"],
             "timed out after 5 s"),
            ("a flood of output", SH + "head -c 300000000 /dev/zero\n", [], "counting failed"),
        ]
        for name, text, options, message in cases:
            with self.subTest(name):
                program = self.stubs.script(text)
                started = time.monotonic()
                runner = subprocess.Popen([sys.executable, COMPARE, "--counts", *options,
                                           program, program], stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, text=True)
                _, _, usage = os.wait4(runner.pid, 0)
                stdout, stderr = runner.stdout.read(), runner.stderr.read()
                runner.stdout.close()
                runner.stderr.close()
                self.assertNotIn("Traceback", stdout + stderr)
                self.assertIn(message, stdout + stderr)
                self.assertLess(time.monotonic() - started, 60)
                # The runner and what it waited for: valgrind's own tens of
                # MiB, not the flood (ru_maxrss is in KiB).
                self.assertLess(usage.ru_maxrss, 300 * 1024)


if __name__ == "__main__":
    unittest.main()
