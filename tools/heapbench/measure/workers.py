"""Timing several comparisons at once, one on each of a set of CPUs.

Each job (one stage of a pair of the study) runs whole on the one CPU it was
given, so its two programs always share a CPU and only run one after the
other; the jobs are spread over the CPUs, the job ranked first taking the
first CPU that comes free, and a job with another stage to go is queued
again. With one CPU the jobs run one after the other in
the calling thread, exactly as before there were workers.

What runs beside a comparison is part of its noise and may move its ratio:
every program of this project walks a heap of about 32 MB, as large as the
last-level cache the CPUs share. Whether it does, and by how much, is
measured (runner_error.py corun) before more than one CPU is trusted.

A stopping signal reaches the main thread, which waits for the jobs: it then
kills every process the jobs started (process.stop_all), so that each job
ends at its current run, waits for them, and raises on.
"""

import threading
from typing import Callable, Hashable, Iterable, List, Optional, Sequence, TypeVar

from heapbench.measure import process

Job = TypeVar("Job")


def run_on(cpus: Sequence[int], jobs: List[Job], work: Callable[[Job, int], Optional[bool]],
           rank: Optional[Callable[[Job], Hashable]] = None) -> None:
    """Calls work(job, cpu) for every job, with at most one job on each CPU
    of `cpus` at a time. A job whose work returns True is queued again (its
    next stage). A CPU that comes free takes the pending job of least
    rank(job), asked at that moment; without `rank`, the first pending in
    the order queued. The first exception a job raises, or a signal in the
    main thread, stops every job and is raised here."""
    pending = list(jobs)

    def take() -> Job:
        if rank is None:
            return pending.pop(0)
        by_rank = rank
        return pending.pop(min(range(len(pending)), key=lambda i: (by_rank(pending[i]), i)))

    if len(cpus) == 1:
        while pending:
            job = take()
            if work(job, cpus[0]):
                pending.append(job)
        return
    changed = threading.Condition()
    running = [0]
    failures: List[BaseException] = []

    def worker(cpu: int) -> None:
        while True:
            with changed:
                while not pending and running[0] and not failures:
                    changed.wait()
                if failures or not pending:
                    changed.notify_all()
                    return
                job = take()
                running[0] += 1
            again = False
            try:
                again = bool(work(job, cpu))
            except BaseException as error:  # handed to the main thread, which raises it
                with changed:
                    failures.append(error)
            finally:
                with changed:
                    running[0] -= 1
                    if again and not failures:
                        pending.append(job)
                    changed.notify_all()

    threads = [threading.Thread(target=worker, args=(cpu,), daemon=True) for cpu in cpus]
    for thread in threads:
        thread.start()
    try:
        for thread in threads:
            while thread.is_alive():
                # A timed wait, so that a signal reaches the main thread's handler.
                thread.join(0.2)
                if failures:
                    raise failures[0]
        if failures:
            raise failures[0]
    except BaseException:
        with changed:
            failures.append(RuntimeError("stopped"))
            changed.notify_all()
        process.stop_all()
        for thread in threads:
            thread.join()
        raise


# The CPUs left to the system. Its own unpinned work (the kernel's RCU
# grace-period thread, memory compaction and monitoring, the host's agents)
# runs wherever a CPU is idle: with one CPU left free and busy, it went to
# the timed CPUs and preempted their programs (the median timed run's
# involuntary switches from 2 to 4-6, 41-52% of the runs above 5); with a
# second free CPU it stays off them (docs/noise.md, bench/preempted_by.sh).
SYSTEM_CPUS = frozenset({0, 1})


def last_cpus(count: int, available: Iterable[int]) -> List[int]:
    """The `count` highest-numbered CPUs of `available`, highest first,
    leaving SYSTEM_CPUS to the last."""
    ordered = sorted(available, reverse=True, key=lambda cpu: (cpu not in SYSTEM_CPUS, cpu))
    return ordered[:count]
