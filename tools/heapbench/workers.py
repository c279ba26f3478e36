"""Timing several comparisons at once, one on each of a set of CPUs.

Each job (one pair of the study) runs whole on the one CPU it was given, so
its two programs always share a CPU and only run one after the other; the
jobs are spread over the CPUs in the order given, the next job taking the
first CPU that comes free. With one CPU the jobs run one after the other in
the calling thread, exactly as before there were workers.

What runs beside a comparison is part of its noise and may move its ratio:
every program of this project walks a heap of about 32 MB, as large as the
last-level cache the CPUs share. Whether it does, and by how much, is
measured (runner_error.py corun) before more than one CPU is trusted.

A stopping signal reaches the main thread, which waits for the jobs: it then
kills every process the jobs started (process.stop_all), so that each job
ends at its current run, waits for them, and raises on.
"""

import concurrent.futures
import queue
import threading
from typing import Callable, List, Sequence, TypeVar

from heapbench import process

Job = TypeVar("Job")


def run_on(cpus: Sequence[int], jobs: List[Job], work: Callable[[Job, int], None]) -> None:
    """Calls work(job, cpu) for every job, with at most one job on each CPU
    of `cpus` at a time. The first exception a job raises, or a signal in
    the main thread, stops every job and is raised here."""
    if len(cpus) == 1:
        for job in jobs:
            work(job, cpus[0])
        return
    free = queue.Queue()
    for cpu in cpus:
        free.put(cpu)
    failed = threading.Event()

    def one(job):
        cpu = free.get()
        try:
            if not failed.is_set():
                work(job, cpu)
        finally:
            free.put(cpu)

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cpus)) as pool:
        futures = [pool.submit(one, job) for job in jobs]
        try:
            for future in concurrent.futures.as_completed(futures):
                future.result()
        except BaseException:
            failed.set()
            pool.shutdown(wait=False, cancel_futures=True)
            process.stop_all()
            raise


def last_cpus(count: int, available: Sequence[int]) -> List[int]:
    """The `count` highest-numbered CPUs of `available`, highest first,
    leaving CPU 0, where the system's own work goes, to the last."""
    ordered = sorted(available, reverse=True)
    ordered = [cpu for cpu in ordered if cpu != 0] + [cpu for cpu in ordered if cpu == 0]
    return ordered[:count]
