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
results file whole, which the client merges (heapbench.study.merge). While it
runs, what the shard says reaches the client line by line, and each save of
its results file is kept at the scheduler (a Variable a shard, its latest
only) and fetched by the client: a signal to the client stops every shard
as a signal stops a study, and a scheduler that dies leaves the client
each shard's last save that reached it. A save that did not stays in the
shard's folder on its worker, which the client names, and the shard
measures on into it: no measured pair is lost. The engine
is imported only here, and only when a study asks for it: the study itself
needs nothing beyond the standard library.
"""

import asyncio
import concurrent.futures
import importlib
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import uuid
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from heapbench.measure import process, workers
from heapbench.records import files
from heapbench.study import results_file


# How long the client tries to reach a scheduler before it gives up.
CONNECT_SECONDS = 10.0
# How often a shard's task looks for a new save of its results file, and
# the client for the shards' news.
POLL_SECONDS = 1.0
# After a stop, how long the shards get to save what they measured.
STOP_GRACE_SECONDS = 60.0


class EngineMissing(RuntimeError):
    """Dask distributed cannot be imported by this Python."""


class EngineUnreachable(RuntimeError):
    """No scheduler answers at the address given, or it has no workers."""


class ShardOutcome(NamedTuple):
    shard: int  # 1-based
    worker: str
    exit_status: Optional[int]  # None: the shard's task never said how it ended
    results: Optional[str]  # the shard's results file, whole, as it last saved it
    stderr_tail: str


class Ran(NamedTuple):
    outcomes: List[ShardOutcome]
    stopped_by: Optional[int]  # the signal that stopped the study, if one did
    failure: Optional[str]  # what went wrong with the cluster itself, if anything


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
              cpu: Optional[int], topic: str) -> tuple:
    """The task: runs one shard of the study on this worker, pinned to
    `cpu` (None: the shard's default), and returns (worker, exit status,
    results text or None, the end of its standard error). Every line the
    shard says goes to the client as an event of `topic`, and every save of
    its results file to the Variable of the shard, so that the client holds
    what was measured whatever stops the cluster. Once the Event "`topic`
    stop" is set, the shard is stopped as a study is (SIGTERM: it saves
    what it measured, marked so) and its last save returned.

    The shard saves in a folder of the worker's, which the task removes only
    once the client has said (the Event "`topic` held K") that it holds the
    shard's last save: a save that cannot reach the client stays on the
    worker's disk, its path said when the shard began and again at its end."""
    from distributed import Event, Variable, get_worker

    # The worker's checkout, where study_py is, has the process layer.
    tools = os.path.dirname(os.path.abspath(study_py))
    if tools not in sys.path:
        sys.path.insert(0, tools)
    from heapbench.measure import process as here

    worker = get_worker()
    pinned = ["--cpu", str(cpu)] if cpu is not None else []
    latest = Variable("%s-shard-%d" % (topic, shard))
    stop = Event("%s-stop" % topic)
    tail: List[str] = []

    def forward(stream) -> None:
        for line in stream:
            tail[:] = (tail + [line])[-20:]
            worker.log_event(topic, {"shard": shard, "line": line.rstrip("\n")})

    folder = tempfile.mkdtemp(prefix="heap-shard-")
    handed_on = True  # every save so far reached the scheduler

    def hand_on(call, *arguments) -> None:
        nonlocal handed_on
        if handed_on:
            try:
                call(*arguments)
            except Exception:  # the scheduler is gone: the saves stay here
                handed_on = False

    def keep(why: str) -> None:
        sys.stderr.write("study: shard %d/%d: %s; what it saved stays in %s\n"
                         % (shard, shards, why, folder))
        sys.stderr.flush()

    try:
        worker.log_event(topic, {"shard": shard, "folder": folder})
    except BaseException:
        os.rmdir(folder)  # nothing measured yet
        raise
    child = here.start([sys.executable, study_py, *argv, "--shard",
                        "%d/%d" % (shard, shards), *pinned, "--workers", "1", "--out", folder])
    reader = threading.Thread(target=forward, args=(child.stderr,), daemon=True)
    reader.start()
    text, seen, stopping = None, None, False
    try:
        while True:
            ended = here.exited(child)
            found = sorted(n for n in os.listdir(folder) if n.endswith(results_file.SUFFIX))
            if found:
                path = os.path.join(folder, found[0])
                stamp = os.stat(path).st_mtime_ns
                if stamp != seen:
                    seen = stamp
                    text = files.read_content(path).decode("utf-8")
                    hand_on(latest.set, text)
                    hand_on(worker.log_event, topic, {"shard": shard, "saved": stamp})
            if ended:
                break
            if not stopping and handed_on:
                try:
                    stopping = stop.is_set()
                except Exception:  # the scheduler is gone: the shard goes on alone
                    handed_on = False
                if stopping:
                    child.terminate()
            time.sleep(POLL_SECONDS)
    except BaseException:
        keep("its task was stopped")
        raise
    finally:
        here.end(child)
    reader.join(5)
    child.stderr.close()
    hand_on(worker.log_event, topic, {"shard": shard, "last": seen})
    held = False
    if handed_on:
        try:
            held = Event("%s-held-%d" % (topic, shard)).wait(timeout=CONNECT_SECONDS)
        except Exception:
            held = False
    if held or seen is None:
        shutil.rmtree(folder, ignore_errors=True)
    else:
        keep("its last save did not reach the client")
    return str(worker.name), child.returncode, text, "".join(tail)[-2000:]


def run_shards(scheduler: str, local_workers: int, study_py: str, argv: List[str],
               say=lambda text: None) -> Ran:
    """Runs the study's shards on a Dask cluster, one shard per worker:
    `scheduler` is a scheduler's address, or "local" for a cluster of
    `local_workers` worker processes on this machine. A stopping signal
    stops every shard, which saves what it measured; a cluster that fails
    (its scheduler gone) leaves each shard's last save. Either way the
    outcomes hold every shard's results as last saved."""
    missing = engine_missing()
    if missing:
        raise EngineMissing(missing)
    import cloudpickle
    import distributed

    # The task travels by value: a worker needs the checkout to run the
    # study, not this package on its path.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    # What the client logs as it loses or closes a cluster is said here in
    # one line of the study's own. Dask's configuration sets a level on each
    # of its loggers, so each is set; and its event loop logs through loggers
    # of other modules too, which without a handler of the root's would print
    # their tracebacks through logging's last resort.
    for name in ["distributed"] + [n for n in logging.root.manager.loggerDict
                                   if n.startswith("distributed.")]:
        logging.getLogger(name).setLevel(logging.CRITICAL)
    logging.getLogger().addHandler(logging.NullHandler())
    cluster = None
    address: object = scheduler
    # A local cluster's workers keep their folders in one of the study's own,
    # which goes with the cluster: otherwise Dask leaves its
    # dask-worker-space in TMPDIR.
    workspace = tempfile.TemporaryDirectory(prefix="heap-dask-")
    if scheduler == "local":
        cluster = distributed.LocalCluster(n_workers=local_workers, threads_per_worker=1,
                                           processes=True, dashboard_address=None,
                                           local_directory=workspace.name)
        address = cluster
    try:
        try:
            client = distributed.Client(address, timeout=CONNECT_SECONDS)
        except (OSError, ValueError) as error:
            raise EngineUnreachable("cannot reach a Dask scheduler at %s within %g s: %s"
                                    % (scheduler, CONNECT_SECONDS, error)) from None
        with client:
            return _run_on(client, cluster is not None, scheduler, study_py, argv, say)
    finally:
        try:
            if cluster is not None:
                cluster.close()
        finally:
            workspace.cleanup()


def _run_on(client, local: bool, scheduler: str, study_py: str, argv: List[str], say) -> Ran:
    import distributed

    info = client.scheduler_info()["workers"]
    addresses = list(info)
    names = [info[address]["name"] for address in addresses]
    shards = len(names)
    if not shards:
        raise EngineUnreachable("the Dask cluster at %s has no workers" % scheduler)
    say("%d shards on the workers %s" % (shards, ", ".join(map(str, names))))
    topic = "heap-study-%s" % uuid.uuid4().hex
    saved: Dict[int, int] = {}  # shard -> the stamp of its newest save
    fetched: Dict[int, Tuple[int, str]] = {}  # shard -> (stamp, results text)
    folders: Dict[int, str] = {}  # shard -> where its worker keeps its saves
    last: Dict[int, Optional[int]] = {}  # shard -> the stamp of its last save, once it ended
    held: set = set()  # the shards told that their last save is held here

    def on_event(event) -> None:
        message = event[1]
        if "line" in message:
            say("shard %d/%d: %s" % (message["shard"], shards, message["line"]))
        elif "folder" in message:
            folders[message["shard"]] = message["folder"]
        elif "last" in message:
            last[message["shard"]] = message["last"]
        else:
            saved[message["shard"]] = message["saved"]

    def fetch() -> None:
        """The results of each shard that saved since the last fetch; each
        shard that ended told once its last save is held here, so that its
        worker may remove it."""
        for shard, stamp in list(saved.items()):
            if fetched.get(shard, (None,))[0] != stamp:
                text = distributed.Variable("%s-shard-%d" % (topic, shard),
                                            client=client).get(timeout=CONNECT_SECONDS)
                fetched[shard] = (stamp, text)
        for shard, final in list(last.items()):
            if shard not in held and (final is None or fetched.get(shard, (None,))[0] == final):
                distributed.Event("%s-held-%d" % (topic, shard), client=client).set()
                held.add(shard)

    client.subscribe_topic(topic, on_event)
    cpus = worker_cpus(names, local)
    futures = [client.submit(run_shard, study_py, argv, k + 1, shards, cpus[k], topic,
                             workers=[addresses[k]], allow_other_workers=False, pure=False)
               for k in range(shards)]
    stopped_by, failure = None, None
    previous = process.handle_stopping_signals()
    try:
        try:
            lost_since = None
            while not all(future.done() for future in futures):
                time.sleep(POLL_SECONDS)
                if client.status != "running":  # the scheduler is gone, or going
                    lost_since = lost_since or time.monotonic()
                    if time.monotonic() - lost_since > CONNECT_SECONDS:
                        raise OSError("lost the scheduler for %g s" % CONNECT_SECONDS)
                    continue
                lost_since = None
                fetch()
        except process.STOPPED as interruption:
            stopped_by = process.signal_of(interruption)
            for signum in process.STOPPING_SIGNALS:
                signal.signal(signum, signal.SIG_IGN)  # the shards' saves are not cut short
            say("%s: stopping every shard; each keeps what it measured"
                % process.signal_name(stopped_by))
            distributed.Event("%s-stop" % topic, client=client).set()
            deadline = time.monotonic() + STOP_GRACE_SECONDS
            while not all(future.done() for future in futures) and \
                    time.monotonic() < deadline and client.status == "running":
                time.sleep(POLL_SECONDS)
                fetch()
    except (OSError, distributed.TimeoutError) as error:
        failure = "the Dask cluster at %s was lost: %s" % (scheduler, error)
    finally:
        process.restore_signals(previous)
    found = []
    for k, future in enumerate(futures):
        worker, status, text, tail = str(names[k]), None, None, ""
        try:
            if future.done():
                worker, status, text, tail = future.result(timeout=CONNECT_SECONDS)
        except (asyncio.CancelledError, concurrent.futures.CancelledError):
            # its task went with the scheduler or its worker
            failure = failure or "shard %d/%d: its task was lost with the scheduler or its " \
                                 "worker" % (k + 1, shards)
        except Exception as error:
            failure = failure or "shard %d/%d: %s" % (k + 1, shards,
                                                     str(error) or type(error).__name__)
        if text is None and k + 1 in fetched:
            text = fetched[k + 1][1]
        found.append(ShardOutcome(k + 1, worker, status, text, tail))
        say("shard %d/%d on worker %s: %s" % (
            k + 1, shards, worker, "exit status %d" % status if status is not None
            else "ended unknown, its last save kept" if text else "nothing saved"))
        if k + 1 in folders and k + 1 not in held:
            say("shard %d/%d: %s; the worker %s keeps its saves in %s" % (
                k + 1, shards, "its last save may not have reached this client" if text
                else "no save of it reached this client", worker, folders[k + 1]))
    return Ran(found, stopped_by, failure)
