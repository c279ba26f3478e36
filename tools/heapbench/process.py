"""Running one program once, so that nothing it does can hang, flood or
crash the runner.

The program starts in a process group of its own, without a shell. The
timeout holds until the process has exited, whatever it does with its pipes,
and on timeout the whole group is killed, so nothing it started outlives it.
Each output stream is captured up to CAPTURE_LIMIT bytes and counted beyond.
"""

import dataclasses
import os
import selectors
import signal
import subprocess
import time

CAPTURE_LIMIT = 8192  # bytes kept of each stream; far more than a report needs
# How long the pipes may stay open once the program has exited: its own ends
# close at exit, so only a process it left behind can hold them longer.
PIPE_GRACE_SECONDS = 1.0
_POLL_SECONDS = 0.05  # where no pidfd tells of the exit at once


@dataclasses.dataclass
class Outcome:
    """How one process ended. `failure` is None when it ran to its exit and
    let go of its output; otherwise it says what went wrong."""

    wall_seconds: float
    max_rss_kib: int = None
    exit_status: int = None
    signal: int = None
    stdout: bytes = b""
    stderr: bytes = b""
    stdout_bytes: int = 0
    stderr_bytes: int = 0
    failure: str = None


class _Capture:
    def __init__(self):
        self.kept = bytearray()
        self.total = 0

    def add(self, chunk):
        self.total += len(chunk)
        room = CAPTURE_LIMIT - len(self.kept)
        if room > 0:
            self.kept += chunk[:room]


def _kill_group(pgid):
    try:
        os.killpg(pgid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run(argv, timeout, cpu=None):
    """Runs `argv` once with standard input from /dev/null; returns an Outcome.

    A program that cannot be started (no such file, no interpreter for its
    script, not an executable format) is an Outcome with a failure, as is one
    that times out or leaves a process behind holding its output.
    """

    def prepare():
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})

    started = time.monotonic()
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True,
                                   preexec_fn=prepare)
    except OSError as error:
        return Outcome(wall_seconds=time.monotonic() - started,
                       failure="could not start: %s" % (error.strerror or error))
    pid = process.pid
    captures = {process.stdout: _Capture(), process.stderr: _Capture()}
    status = usage = None
    failure = None
    exited_at = None
    selector = selectors.DefaultSelector()
    pidfd = None
    try:
        for stream in captures:
            selector.register(stream, selectors.EVENT_READ)
        if hasattr(os, "pidfd_open"):
            try:
                pidfd = os.pidfd_open(pid)
                selector.register(pidfd, selectors.EVENT_READ)
            except OSError:
                pidfd = None
        deadline = started + timeout
        while True:
            if status is None:
                reaped, raw, rusage = os.wait4(pid, os.WNOHANG)
                if reaped:
                    status, usage, exited_at = raw, rusage, time.monotonic()
                    if pidfd is not None:
                        selector.unregister(pidfd)
                        os.close(pidfd)
                        pidfd = None
            if status is not None and not any(_registered(selector, s) for s in captures):
                break
            now = time.monotonic()
            if now >= deadline:
                failure = "timed out after %g s" % timeout
                break
            if status is not None and now >= exited_at + PIPE_GRACE_SECONDS:
                failure = ("exited, but a process it started still holds its output "
                           "(killed with its process group)")
                break
            wait = deadline - now
            if status is not None:
                wait = min(wait, exited_at + PIPE_GRACE_SECONDS - now)
            elif pidfd is None:
                wait = min(wait, _POLL_SECONDS)
            for key, _ in selector.select(wait):
                if key.fileobj == pidfd:
                    continue  # the process exited: reaped at the top of the loop
                chunk = os.read(key.fileobj.fileno(), 65536)
                if chunk:
                    captures[key.fileobj].add(chunk)
                else:
                    selector.unregister(key.fileobj)
    finally:
        # Whatever ended the wait (a failure above, or an exception such as
        # SIGINT), nothing of the group may stay behind, and the program
        # itself is reaped so that it leaves no zombie.
        if failure is not None or status is None:
            _kill_group(pid)
        if status is None:
            _, status, usage = os.wait4(pid, 0)
        elif failure is not None:
            _kill_group(pid)
        process.returncode = os.waitstatus_to_exitcode(status)
        if pidfd is not None:
            os.close(pidfd)
        selector.close()
        for stream in captures:
            stream.close()
    code = process.returncode
    out, err = captures[process.stdout], captures[process.stderr]
    return Outcome(wall_seconds=(exited_at or time.monotonic()) - started,
                   max_rss_kib=usage.ru_maxrss,  # KiB on Linux
                   exit_status=code if code >= 0 else None,
                   signal=-code if code < 0 else None,
                   stdout=bytes(out.kept), stderr=bytes(err.kept),
                   stdout_bytes=out.total, stderr_bytes=err.total, failure=failure)


def _registered(selector, stream):
    try:
        selector.get_key(stream)
        return True
    except KeyError:
        return False
