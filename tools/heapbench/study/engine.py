"""The study's shards on a Dask cluster: one task a shard, each run whole on
one worker, so that a pair's rounds are always measured on one machine and
one CPU.

Why Dask distributed and not Slurm: a benchmark fleet that has Slurm can
start a Dask worker per measured CPU from a job array as well (dask-jobqueue
does just that), while Dask needs no daemons of its own, no munge and no
root: `dask scheduler` on one host, `dask worker --nthreads 1 --name cpu-N`
pinned to each CPU that measures, and the study's client anywhere. The
test's local cluster is the same code with two worker processes.

A task runs tools/study.py --shard k/n on its worker as a program of its
own (the worker's checkout must be at the same path), so the study's
signals, locks and saves are those of any study; it returns the shard's
results file whole, which the client merges (heapbench.study.merge). The engine
is imported only here, and only when a study asks for it: the study itself
needs nothing beyond the standard library.
"""

import importlib
import os
import subprocess
import sys
import tempfile
from typing import List, NamedTuple, Optional, Sequence

from heapbench.measure import workers


class EngineMissing(RuntimeError):
    """Dask distributed cannot be imported by this Python."""


class ShardOutcome(NamedTuple):
    shard: int  # 1-based
    worker: str
    exit_status: int
    results: Optional[str]  # the shard's results file, whole, when it wrote one
    stderr_tail: str


def engine_missing() -> Optional[str]:
    """Why the engine cannot be used here, or None."""
    try:
        importlib.import_module("distributed")
    except ImportError as error:
        return ("Dask distributed is not importable by %s (%s); on Debian it is "
                "python3-distributed, for /usr/bin/python3" % (sys.executable, error))
    return None


def worker_cpus(names: Sequence, local: bool) -> List[Optional[int]]:
    """The CPU each worker measures on: N for a worker named "cpu-N"; on a
    local cluster (workers named 0, 1, ...), the study's own choice of as
    many CPUs here (workers.last_cpus); else None, the shard's default."""
    here = workers.last_cpus(len(names), os.sched_getaffinity(0)) if local else []
    found: List[Optional[int]] = []
    for name in names:
        if isinstance(name, str) and name.startswith("cpu-") and name[4:].isdigit():
            found.append(int(name[4:]))
        elif local and isinstance(name, int) and 0 <= name < len(here):
            found.append(here[name])
        else:
            found.append(None)
    return found


def run_shard(study_py: str, argv: List[str], shard: int, shards: int,
              cpu: Optional[int]) -> tuple:
    """The task: runs one shard of the study on this worker, pinned to
    `cpu` (None: the shard's default), and returns (worker, exit status,
    results text or None, the end of its standard error)."""
    from distributed import get_worker

    name = get_worker().name
    pinned = ["--cpu", str(cpu)] if cpu is not None else []
    with tempfile.TemporaryDirectory(prefix="heap-shard-") as folder:
        done = subprocess.run([sys.executable, study_py, *argv, "--shard",
                               "%d/%d" % (shard, shards), *pinned, "--workers", "1",
                               "--out", folder],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        found = sorted(n for n in os.listdir(folder) if n.endswith(".json"))
        text = None
        if found:
            with open(os.path.join(folder, found[0])) as f:
                text = f.read()
    return str(name), done.returncode, text, done.stderr[-2000:]


def run_shards(scheduler: str, local_workers: int, study_py: str, argv: List[str],
               say=lambda text: None) -> List[ShardOutcome]:
    """Runs the study's shards on a Dask cluster, one shard per worker:
    `scheduler` is a scheduler's address, or "local" for a cluster of
    `local_workers` worker processes on this machine."""
    missing = engine_missing()
    if missing:
        raise EngineMissing(missing)
    import cloudpickle
    import distributed

    # The task travels by value: a worker needs the checkout to run the
    # study, not this package on its path.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    cluster = None
    address: object = scheduler
    if scheduler == "local":
        cluster = distributed.LocalCluster(n_workers=local_workers, threads_per_worker=1,
                                           processes=True, dashboard_address=None)
        address = cluster
    try:
        with distributed.Client(address) as client:
            info = client.scheduler_info()["workers"]
            addresses = list(info)
            names = [info[address]["name"] for address in addresses]
            shards = len(names)
            if not shards:
                raise EngineMissing("the Dask cluster at %s has no workers" % scheduler)
            say("%d shards on the workers %s" % (shards, ", ".join(map(str, names))))
            cpus = worker_cpus(names, cluster is not None)
            futures = [client.submit(run_shard, study_py, argv, k + 1, shards, cpus[k],
                                     workers=[addresses[k]], allow_other_workers=False,
                                     pure=False)
                       for k in range(shards)]
            found = []
            for k, future in enumerate(futures):
                worker, status, text, tail = future.result()
                found.append(ShardOutcome(k + 1, worker, status, text, tail))
                say("shard %d/%d on worker %s: exit status %d" % (k + 1, shards, worker, status))
            return found
    finally:
        if cluster is not None:
            cluster.close()
