"""The study's shards on a Dask cluster of two local workers, started by the
test: every pair measured once, on one worker, and the merged verdicts
those of the same runs analysed unsharded. Exits 77 (skipped) when no
python3 here can import Dask distributed."""

import glob
import json
import math
import os
import signal
import subprocess
import sys
import threading
import time
import unittest
from unittest import mock

from heapbench.output import export
from heapbench.study import correction, design, engine, merge, results_file
from support import EVENT_SECONDS, FAKE_STUDY, SKIP, WithStubs, checkout_copy


def interpreter_with_dask():
    """A python3 that can import Dask distributed, or None."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import distributed"], capture_output=True).returncode == 0:
            return candidate
    return None


PYTHON = interpreter_with_dask()


def without_dask():
    """A python3 that cannot import Dask distributed, or None."""
    if subprocess.run([sys.executable, "-c", "import distributed"],
                      capture_output=True).returncode != 0:
        return sys.executable
    return None


class DaskShardsTest(WithStubs):
    def setUp(self):
        super().setUp()
        # Every process the test starts (the study, its shards, the Dask
        # daemons) keeps its temporary folders in the test's own, which goes
        # last, after the daemons are killed: a shard killed mid-run leaves
        # nothing behind.
        self.addCleanup(self.temp.cleanup)
        self.tmp = self.path("tmp")
        os.makedirs(self.tmp)
        patcher = mock.patch.dict(os.environ, {"TMPDIR": self.tmp})
        patcher.start()
        self.addCleanup(patcher.stop)

    def tearDown(self):
        pass  # the folder is a cleanup: it outlives the daemons

    def fake_study(self, sleep=0.0):
        tools = checkout_copy(self.path("checkout"))
        programs = {name: self.stubs.script(
            "#!/bin/sh\nsleep %g\necho 'Insert: 0.1'\necho 'DeleteMax: 0.%d'\n"
            % (sleep, 51 + index)) for index, name in enumerate(design.PROGRAMS)}
        with open(self.path("programs.json"), "w") as f:
            json.dump(programs, f)
        return self.stubs.script(FAKE_STUDY.format(tools=tools, prepared=self.path("prepared"),
                                                   programs=self.path("programs.json")),
                                 "fake_study.py")

    def test_two_workers_measure_every_pair_once_and_merge_as_unsharded(self):
        fake = self.fake_study()
        out = self.path("out")
        # Started by a python3 without Dask where there is one: the study runs
        # itself again under the one that has it.
        done = subprocess.run([without_dask() or PYTHON, fake, "--settings", "gcc-o3",
                               "--no-counts", "--rounds", "6", "--dask", "local",
                               "--workers", "2", "--out", out],
                              capture_output=True, text=True, timeout=540)
        self.assertIn(done.returncode, (0, 1), done.stderr)  # 1: figures without matplotlib
        # What each shard says reaches the driver.
        self.assertIn("shard 2/2: study: gcc-o3:", done.stderr)
        names = sorted(os.listdir(out))
        shards = [n for n in names if "-shard-" in n and n.endswith(".json.gz")]
        self.assertEqual(len(shards), 2, names)
        whole = [n for n in names if n.endswith(".json.gz") and n not in shards]
        self.assertEqual(len(whole), 1, names)
        merged = results_file.read(os.path.join(out, whole[0]))
        parts = []
        for name in shards:
            parts.append(results_file.read(os.path.join(out, name)))
        self.assertIsNone(merged.incomplete)
        planned = design.plan(["gcc-o3"])
        self.assertEqual([(p.setting, p.step) for p in merged.pairs],
                         [(p.setting, p.step) for p in planned])
        # Each timed pair in exactly one shard, all of its runs on that
        # shard's one CPU, the two shards on two CPUs.
        timed = [p for p in merged.pairs if p.timed]
        self.assertEqual(len(timed), sum(1 for part in parts for p in part.pairs if p.timed))
        cpus = []
        for part in parts:
            found = {run.cpu for p in part.pairs if p.timed
                     for run in export.from_data(p.document).runs}
            self.assertEqual(len(found), 1, found)
            cpus += found
            self.assertEqual(part.settings["shard"][2:], "2")
        self.assertEqual(len(set(cpus)), 2, cpus)
        for pair in timed:
            self.assertEqual(pair.other_machines, [])
        # The merged verdicts are those of one study holding the same runs.
        unsharded = design.Study(created="now", machine=merged.machine,
                                settings=merged.settings, pairs=[
                                    design.PairResult(setting=p.setting, step=p.step, a=p.a,
                                                     b=p.b, ratios={}, counts=p.counts,
                                                     document=p.document,
                                                     identical=p.identical, role=p.role)
                                    for p in merged.pairs])
        correction.correct(unsharded)

        def verdicts(of):
            # A file keeps no infinite end (JSON has none): an interval the
            # rounds cannot give reads back as null, so both sides say None.
            return {(p.step, str(phase)): (r.verdict, *(x if math.isfinite(x) else None
                                                        for x in (r.low, r.high)))
                    for p in of.pairs for phase, r in p.ratios.items()}
        self.assertEqual(len(verdicts(merged)), 3 * len(timed))
        self.assertEqual(verdicts(unsharded), verdicts(merged))
        self.assertEqual(merge.machines(merged)[0]["host"], merged.machine["host"])
        # Nothing of the cluster is left behind in TMPDIR.
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_scheduler_that_cannot_be_used_is_one_line(self):
        fake = self.fake_study()
        cases = [("an empty address", "", "argument --dask"),
                 ("no address", "a/b", "argument --dask"),
                 ("no protocol of Dask's", "nonsense://x:1", "argument --dask"),
                 ("nothing listening", "tcp://127.0.0.1:1",
                  "cannot reach a Dask scheduler at tcp://127.0.0.1:1 within 10 s")]
        for name, address, message in cases:
            with self.subTest(name):
                started = time.monotonic()
                done = subprocess.run([PYTHON, fake, "--settings", "gcc-o3", "--no-counts",
                                       "--rounds", "6", "--dask", address, "--out",
                                       self.path("out")], capture_output=True, text=True,
                                      timeout=300)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertIn(message, done.stderr)
                self.assertLess(time.monotonic() - started, 60)
                self.assertFalse(os.path.exists(self.path("prepared")), "a shard began")
                self.assertFalse(os.path.exists(self.path("out")))

    def test_a_signal_keeps_every_pair_the_shards_measured(self):
        fake = self.fake_study(sleep=0.05)
        out = self.path("out")
        # The second pair's stage has begun: the first pair is saved.
        study, said, reader = self.start_study(fake, ["--dask", "local", "--workers", "1",
                                                      "--out", out], stages=2)
        study.send_signal(signal.SIGINT)
        study.wait(timeout=300)
        reader.join(10)
        text = "".join(said)
        self.assertEqual(study.returncode, 128 + signal.SIGINT, text)
        self.assertNotIn("Traceback", text)
        names = sorted(os.listdir(out))
        self.assertIn("-shard-1-of-1.json.gz", " ".join(names))
        merged = [n for n in names if n.endswith(".json.gz") and "-shard-" not in n]
        self.assertEqual(len(merged), 1, names)
        kept = results_file.read(os.path.join(out, merged[0]))
        self.assertGreaterEqual(sum(1 for p in kept.pairs if p.timed), 1)
        self.assertIn("interrupted by SIGTERM", kept.incomplete or "", kept.incomplete)
        self.assertEqual(glob.glob(os.path.join(self.tmp, "heap-shard-*")), [],
                         "a shard's folder was left behind")

    def test_a_scheduler_that_dies_leaves_every_saved_pair(self):
        fake = self.fake_study(sleep=0.05)
        out = self.path("out")
        scheduler, address = self.cluster()
        # The third pair's stage has begun: two pairs are saved, and fetched.
        study, said, reader = self.start_study(fake, ["--dask", address, "--out", out],
                                               stages=3)
        time.sleep(2 * engine.POLL_SECONDS)
        os.killpg(scheduler.pid, signal.SIGKILL)
        study.wait(timeout=300)
        reader.join(10)
        text = "".join(said)
        self.assertEqual(study.returncode, 1, text)
        self.assertNotIn("Traceback", text)
        self.assertIn("lost", text)
        merged = [n for n in os.listdir(out) if n.endswith(".json.gz") and "-shard-" not in n]
        self.assertEqual(len(merged), 1, os.listdir(out))
        kept = results_file.read(os.path.join(out, merged[0]))
        self.assertGreaterEqual(sum(1 for p in kept.pairs if p.timed), 2)
        self.assertIn("in progress", kept.incomplete or "")

    def test_a_save_the_scheduler_died_with_stays_on_the_worker(self):
        # The scheduler dies as soon as the shard's first pair is saved,
        # before the client fetched it: the save stays on the worker's disk,
        # where the client says it is, and the shard measures on into it.
        fake = self.fake_study(sleep=0.05)
        out = self.path("out")
        scheduler, address = self.cluster()
        study = subprocess.Popen([PYTHON, fake, "--settings", "gcc-o3", "--no-counts",
                                  "--rounds", "6", "--dask", address, "--out", out],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: study.poll() is None and study.kill())
        saves = os.path.join(self.tmp, "heap-shard-*", "*.json.gz")
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and not glob.glob(saves):
            time.sleep(0.01)
        self.assertTrue(glob.glob(saves), "the shard saved nothing")
        os.killpg(scheduler.pid, signal.SIGKILL)
        _, text = study.communicate(timeout=300)
        self.assertEqual(study.returncode, 1, text)
        self.assertNotIn("Traceback", text)
        [folder] = glob.glob(os.path.join(self.tmp, "heap-shard-*"))
        self.assertIn("keeps its saves in %s" % folder, text)
        # The shard goes on to its end, its every save kept where it was said to be.
        [path] = glob.glob(saves)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            try:
                kept = results_file.read(path)
            except (OSError, ValueError):
                kept = None  # between two saves
            if kept is not None and kept.incomplete is None:
                break
            time.sleep(0.5)
        self.assertIsNotNone(kept)
        self.assertIsNone(kept.incomplete)
        self.assertEqual(len(kept.pairs), len(design.plan(["gcc-o3"])))

    def cluster(self):
        """A scheduler of the test's and one worker on the last CPU:
        (the scheduler's process, its address)."""
        address_file = self.path("scheduler.json")
        scheduler = self.daemon([PYTHON, "-m", "distributed.cli.dask_scheduler", "--host",
                                 "127.0.0.1", "--port", "0", "--scheduler-file", address_file,
                                 "--no-dashboard"])
        deadline = time.monotonic() + EVENT_SECONDS
        while time.monotonic() < deadline and not os.path.exists(address_file):
            time.sleep(0.1)
        with open(address_file) as f:
            address = json.load(f)["address"]
        self.daemon([PYTHON, "-m", "distributed.cli.dask_worker", address, "--nthreads", "1",
                     "--name", "cpu-%d" % max(os.sched_getaffinity(0)), "--no-nanny",
                     "--no-dashboard"])
        return scheduler, address

    def start_study(self, fake, options, stages):
        """The fake study of 6-round pairs started with `options`, once `stages`
        of its pairs' stages have begun: (the process, the lines it has said
        so far and goes on saying, the thread that reads them)."""
        study = subprocess.Popen([PYTHON, fake, "--settings", "gcc-o3", "--no-counts",
                                  "--rounds", "6", *options], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: study.poll() is None and study.kill())
        said = []
        reader = threading.Thread(target=lambda: said.extend(study.stderr), daemon=True)
        reader.start()
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and sum("rounds 1-6" in line for line in said) < stages:
            time.sleep(0.1)
        self.assertGreaterEqual(sum("rounds 1-6" in line for line in said), stages,
                                "".join(said))
        return study, said, reader

    def daemon(self, argv):
        """A Dask process of the test's, in a group of its own, killed at the end."""
        started = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        self.addCleanup(lambda: (started.poll() is None and os.killpg(started.pid, signal.SIGKILL),
                                 started.wait()))
        return started


if __name__ == "__main__":
    if PYTHON is None:
        print("SKIPPED: no python3 here can import Dask distributed (Debian: "
              "python3-distributed, for /usr/bin/python3)")
        sys.exit(SKIP)
    unittest.main()
