"""Pairs timed on several CPUs at once: every job once, never two on one CPU
at a time, and a failure or a signal stopping them all."""

import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from heapbench.measure import process, workers
from support import TOOLS, wait_gone


# One job starts a program that sleeps 30 s, the other fails half a second
# in; prints how long run_on took to raise the failure.
SLEEPER_AND_FAILURE = """import sys, time
sys.path.insert(0, {tools!r})
from heapbench.measure import process, workers

def work(job, cpu):
    if job == "fail":
        time.sleep(0.5)
        raise RuntimeError("planted")
    process.run(["sh", "-c", "echo $$ > {pid_file}; exec sleep 30"], 60)

started = time.monotonic()
try:
    workers.run_on([0, 1], ["sleep", "fail"], work)
except RuntimeError:
    print(time.monotonic() - started)
"""


class Recorder:
    def __init__(self):
        self.lock = threading.Lock()
        self.busy = set()
        self.done = []
        self.overlaps = 0
        self.most_at_once = 0

    def work(self, job, cpu, seconds=0.05, fail_on=None):
        with self.lock:
            if cpu in self.busy:
                self.overlaps += 1
            self.busy.add(cpu)
            self.most_at_once = max(self.most_at_once, len(self.busy))
        try:
            time.sleep(seconds)
            if job == fail_on:
                raise RuntimeError("job %s failed" % job)
            with self.lock:
                self.done.append((job, cpu))
        finally:
            with self.lock:
                self.busy.discard(cpu)


class RunOnTest(unittest.TestCase):
    def test_every_job_once_and_never_two_on_one_cpu(self):
        for cpus in ([7], [3, 5], [1, 2, 4]):
            with self.subTest(cpus=cpus):
                recorder = Recorder()
                workers.run_on(cpus, list(range(12)), recorder.work)
                self.assertEqual(sorted(job for job, _ in recorder.done), list(range(12)))
                self.assertEqual({cpu for _, cpu in recorder.done}, set(cpus))
                self.assertEqual(recorder.overlaps, 0)
                self.assertEqual(recorder.most_at_once, len(cpus))

    def test_one_cpu_keeps_the_order_of_the_jobs(self):
        recorder = Recorder()
        workers.run_on([4], [5, 3, 9], lambda job, cpu: recorder.work(job, cpu, 0))
        self.assertEqual(recorder.done, [(5, 4), (3, 4), (9, 4)])

    def test_a_failing_job_stops_the_jobs_not_yet_begun(self):
        self.addCleanup(setattr, process, "_stopping", False)
        recorder = Recorder()
        with self.assertRaisesRegex(RuntimeError, "job 1 failed"):
            workers.run_on([1, 2], list(range(40)),
                           lambda job, cpu: recorder.work(job, cpu, fail_on=1))
        self.assertLess(len(recorder.done), 5)

    def test_jobs_queued_again_run_every_stage_the_least_ranked_first(self):
        # job -> stages it asks for; the rank puts the job with most stages
        # left first, as the study puts its widest interval first.
        for cpus in ([2], [1, 2, 3]):
            with self.subTest(cpus=cpus):
                wanted = {"a": 1, "b": 3, "c": 2, "d": 4}
                done = {job: 0 for job in wanted}
                recorder = Recorder()
                picked = []

                def stage(job, cpu):
                    picked.append(job)
                    recorder.work(job, cpu, 0.02)
                    done[job] += 1
                    return done[job] < wanted[job]

                workers.run_on(cpus, list(wanted), stage,
                               rank=lambda job: -(wanted[job] - done[job]))
                self.assertEqual(done, wanted)
                self.assertEqual(recorder.overlaps, 0)
                if len(cpus) == 1:
                    # The rank asked afresh at every pick; ties in the order queued.
                    self.assertEqual("".join(picked), "dbdcbdacbd")

    def test_a_job_failing_in_a_later_stage_is_raised(self):
        self.addCleanup(setattr, process, "_stopping", False)
        stages = []

        def stage(job, cpu):
            stages.append(job)
            if stages.count(job) == 2 and job == 1:
                raise RuntimeError("job 1 failed in its second stage")
            return stages.count(job) < 3

        for cpus in ([1], [1, 2]):
            with self.subTest(cpus=cpus):
                stages.clear()
                with self.assertRaisesRegex(RuntimeError, "second stage"):
                    workers.run_on(cpus, [0, 1], stage)

    def test_a_failure_kills_the_other_jobs_programs_at_once(self):
        # In a process of its own: stopping every process group is for good.
        with tempfile.TemporaryDirectory() as folder:
            pid_file = os.path.join(folder, "sleeper.pid")
            script = SLEEPER_AND_FAILURE.format(tools=TOOLS, pid_file=pid_file)
            done = subprocess.run([sys.executable, "-c", script], capture_output=True,
                                  text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stderr)
            raised_after = float(done.stdout)
            # Raised long before the sleeper's 30 s were over: at the failure.
            self.assertLess(raised_after, 10)
            with open(pid_file) as f:
                sleeper = int(f.read())
            self.assertTrue(wait_gone(sleeper), "the other job's program ran on")

    def test_the_cpus_chosen(self):
        cases = [
            (1, {0, 1, 2, 3}, [3]),
            (3, {0, 1, 2, 3}, [3, 2, 1]),
            (4, {0, 1, 2, 3}, [3, 2, 1, 0]),  # CPUs 1 and 0 only when nothing else is left
            (2, {0, 5, 9}, [9, 5]),
            (2, {0, 1, 9}, [9, 1]),
        ]
        for count, available, chosen in cases:
            with self.subTest(count=count, available=available):
                self.assertEqual(workers.last_cpus(count, available), chosen)


if __name__ == "__main__":
    unittest.main()
