"""The study's shards on a Dask cluster of two local workers, started by the
test: every pair measured once, on one worker, and the merged verdicts
those of the same runs analysed unsharded. Exits 77 (skipped) when no
python3 here can import Dask distributed."""

import json
import math
import os
import subprocess
import sys
import unittest

from heapbench.output import export
from heapbench.study import correction, design, merge, results_file
from support import FAKE_STUDY, SKIP, WithStubs, checkout_copy


def interpreter_with_dask():
    """A python3 that can import Dask distributed, or None."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(candidate) and subprocess.run(
                [candidate, "-c", "import distributed"], capture_output=True).returncode == 0:
            return candidate
    return None


PYTHON = interpreter_with_dask()


class DaskShardsTest(WithStubs):
    def test_two_workers_measure_every_pair_once_and_merge_as_unsharded(self):
        tools = checkout_copy(self.path("checkout"))
        programs = {name: self.stubs.script(
            "#!/bin/sh\necho 'Insert: 0.1'\necho 'DeleteMax: 0.%d'\n" % (51 + index))
            for index, name in enumerate(design.PROGRAMS)}
        with open(self.path("programs.json"), "w") as f:
            json.dump(programs, f)
        fake = self.stubs.script(FAKE_STUDY.format(tools=tools, prepared=self.path("prepared"),
                                                   programs=self.path("programs.json")),
                                 "fake_study.py")
        out = self.path("out")
        done = subprocess.run([PYTHON, fake, "--settings", "gcc-o3", "--no-counts",
                               "--rounds", "6", "--dask", "local", "--workers", "2",
                               "--out", out], capture_output=True, text=True, timeout=540)
        self.assertIn(done.returncode, (0, 1), done.stderr)  # 1: figures without matplotlib
        names = sorted(os.listdir(out))
        shards = [n for n in names if "-shard-" in n and n.endswith(".json")]
        self.assertEqual(len(shards), 2, names)
        whole = [n for n in names if n.endswith(".json") and n not in shards]
        self.assertEqual(len(whole), 1, names)
        with open(os.path.join(out, whole[0])) as f:
            merged = results_file.from_json(f.read())
        parts = []
        for name in shards:
            with open(os.path.join(out, name)) as f:
                parts.append(results_file.from_json(f.read()))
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


if __name__ == "__main__":
    if PYTHON is None:
        print("SKIPPED: no python3 here can import Dask distributed (Debian: "
              "python3-distributed, for /usr/bin/python3)")
        sys.exit(SKIP)
    unittest.main()
