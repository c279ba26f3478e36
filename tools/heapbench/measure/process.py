"""Running one program once, so that nothing it does can hang, flood or
crash the runner, and nothing it starts outlives its run.

The one place where the tools start a measured or counted process:

- It starts without a shell, in a process group and session of its own,
  with a parent-death signal, so that it dies with the runner even when the
  runner is killed outright.
- The timeout counts from the start, holds until the process has exited
  whatever it does with its pipes, and is honoured however long it is.
- When the run ends, however it ends, the whole process group is killed: a
  process the program left behind in it does not outlive the run. The
  program is reaped only after that, so its process group id cannot be
  taken by another process in between.
- A process that left the group (a new session of its own) is beyond reach:
  the failure then says that it still runs, never that it was killed.
- Each output stream is captured up to CAPTURE_LIMIT bytes and counted beyond.
- The operating system's account of the run (CPU times, context switches,
  page faults) comes from wait4.

The signals that stop a tool live here too, which makes this the one module
of the package over 400 lines: no process may start once a stopping signal
has arrived, even when the exception its handler raised was lost, so the
handler's record of the signals and the start of every run share their
state and stay together.
"""

import contextlib
import ctypes
import dataclasses
import os
import selectors
import signal
import subprocess
import sys
import threading
import time
from typing import Iterable, Iterator, List, Optional, Set, Tuple

CAPTURE_LIMIT = 8192  # bytes kept of each stream; far more than a report needs
# How long the pipes may stay open once the program has exited: its own ends
# close at exit, so only a process it left behind can hold them longer.
PIPE_GRACE_SECONDS = 1.0
# After the group is killed, how long its members may take to let go of the
# pipes before the holder is taken to be outside the group.
KILL_GRACE_SECONDS = 0.5
_POLL_SECONDS = 0.05  # where no pidfd tells of the exit at once
# The longest single wait: selectors take milliseconds in a C int, so a
# longer timeout is honoured by waiting in steps.
_LONGEST_WAIT = 60.0
_PR_SET_PDEATHSIG = 1


@dataclasses.dataclass
class Usage:
    """What the operating system accounted to the process (wait4's rusage)."""

    user_seconds: float
    system_seconds: float
    voluntary_switches: int
    involuntary_switches: int
    minor_faults: int
    major_faults: int


@dataclasses.dataclass
class Outcome:
    """How one process ended. `failure` is None when it ran to its exit and
    let go of its output; otherwise it says what went wrong."""

    wall_seconds: float
    max_rss_kib: Optional[int] = None
    exit_status: Optional[int] = None
    signal: Optional[int] = None
    stdout: bytes = b""
    stderr: bytes = b""
    stdout_bytes: int = 0
    stderr_bytes: int = 0
    failure: Optional[str] = None
    usage: Optional[Usage] = None
    niced: bool = False
    # How the process left what it was started with, read from the process
    # itself as it ended: another priority, or another CPU than it was
    # pinned to. None when it kept both (or they could not be read).
    left: Optional[str] = None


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


class Interrupted(Exception):
    """SIGINT, SIGTERM or SIGHUP arrived: the runs stop, what was measured stays."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


# The signals that stop a tool: a closed terminal (SIGHUP) as SIGTERM does.
STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# What a stopping signal raises: SIGINT's own KeyboardInterrupt, or Interrupted
# once handle_stopping_signals is in force.
STOPPED = (KeyboardInterrupt, Interrupted)


def signal_of(interruption):
    """The number of the signal that raised `interruption`, one of STOPPED."""
    return getattr(interruption, "signum", signal.SIGINT)


def exit_status_of(signum):
    """A tool's exit status when `signum` stopped it, as a shell gives it."""
    return 128 + signum
# Every stopping signal that has arrived. The exception a handler raises can
# be lost: raised while Python runs an at-fork hook (logging's runs at every
# fork that starts a program), it is printed and dropped, and the tool would
# go on. So no process starts once one has arrived (check_stop).
_arrived = []


def _interrupt(signum, _frame):
    _arrived.append(signum)
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Interrupted(signum)


def _quiet_when_lost(unraisable, hook=sys.unraisablehook):
    """Where the exception is dropped, Python prints it as an error with its
    traceback: a stopping signal's is remembered and acted on, so it is not."""
    if not issubclass(unraisable.exc_type, (Interrupted, KeyboardInterrupt)):
        hook(unraisable)


def handle_stopping_signals():
    """Turns SIGINT into KeyboardInterrupt and SIGTERM and SIGHUP into
    Interrupted, each remembered; returns the handlers they had, for
    restore_signals(). Off the main thread, which alone receives signals,
    it changes nothing: the main thread's handlers stand."""
    if threading.current_thread() is not threading.main_thread():
        return {}
    sys.unraisablehook = _quiet_when_lost
    return {signum: signal.signal(signum, _interrupt) for signum in STOPPING_SIGNALS}


def restore_signals(previous):
    for signum, handler in previous.items():
        signal.signal(signum, handler)


def check_stop():
    """Raises Interrupted when a stopping signal has arrived, whether or not
    the exception its handler raised was lost."""
    if _arrived:
        raise Interrupted(_arrived[-1])


# The process groups this process has started and not yet ended, so that a
# tool that is stopped (a signal) can end them all, those that threads of
# its own wait for included; once it has, nothing new starts.
_live = set()
_live_lock = threading.Lock()
_stopping = False


class Stopping(OSError):
    """Nothing more is started: the tool that runs it is stopping."""


def _started(pid):
    with _live_lock:
        if _stopping:
            _kill_group(pid)
            raise Stopping("not started: the tool is stopping")
        _live.add(pid)


def _ended(pid):
    with _live_lock:
        _live.discard(pid)


def stop_all():
    """Kills every process group started here that has not ended, and lets
    none start from now on: for a tool that is about to end on a signal."""
    global _stopping
    with _live_lock:
        _stopping = True
        for pid in _live:
            _kill_group(pid)


def _libc():
    try:
        return ctypes.CDLL(None, use_errno=True)
    except OSError:
        return None


_LIBC = _libc()


_CAP_SYS_NICE = 23  # the capability's bit in CapEff (linux/capability.h)


def can_raise_priority(status_path="/proc/self/status"):
    """True when this process may start programs at a raised priority: it
    holds CAP_SYS_NICE. Being root is not enough: many containers give root
    no CAP_SYS_NICE. Where the capabilities cannot be read, being root is
    taken for having it."""
    try:
        with open(status_path) as f:
            for line in f:
                if line.startswith("CapEff:"):
                    return bool(int(line.split()[1], 16) >> _CAP_SYS_NICE & 1)
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.geteuid() == 0
    except AttributeError:
        return False


def run(argv, timeout, cpu=None, env=None, cwd=None, nice=None):
    """Runs `argv` once with standard input from /dev/null; returns an Outcome.

    `nice`, when given, is the niceness the program runs at (negative raises
    its priority; only where allowed). A program that cannot be started (no
    such file, no interpreter for its script, not an executable format, a
    CPU that cannot be had) is an Outcome with a failure, as is one that
    times out or leaves a process behind holding its output.
    """

    def prepare():
        # Runs in the child between fork and exec: no allocation-heavy work.
        _die_with_parent()
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})
        if nice is not None:
            os.setpriority(os.PRIO_PROCESS, 0, nice)

    check_stop()
    expected_nice = nice if nice is not None else os.getpriority(os.PRIO_PROCESS, 0)
    started = time.monotonic()
    try:
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True,
                                   preexec_fn=prepare, env=env, cwd=cwd)
    except OSError as error:
        return Outcome(wall_seconds=time.monotonic() - started,
                       failure="could not start: %s" % (error.strerror or error))
    except subprocess.SubprocessError:
        # The preparation failed in the child: the CPU or the priority.
        return Outcome(wall_seconds=time.monotonic() - started,
                       failure="could not start: could not pin it to CPU %s or set its "
                               "priority" % cpu)
    pid = process.pid
    try:
        _started(pid)
    except Stopping as stopping:
        process.wait()
        process.stdout.close()
        process.stderr.close()
        return Outcome(wall_seconds=time.monotonic() - started, failure=str(stopping))
    captures = {process.stdout: _Capture(), process.stderr: _Capture()}
    failure = None
    exited_at = None
    selector = selectors.DefaultSelector()
    pidfd = None

    def pipes_open():
        return any(_registered(selector, s) for s in captures)

    def read_ready(wait):
        """Waits up to `wait` seconds and reads what the pipes hold; a pipe
        at its end is let go."""
        for key, _ in selector.select(min(wait, _LONGEST_WAIT)):
            if key.fileobj == pidfd:
                continue  # the process exited: seen where the caller looks
            chunk = os.read(key.fileobj.fileno(), 65536)
            if chunk:
                captures[key.fileobj].add(chunk)
            else:
                selector.unregister(key.fileobj)

    def drain(until):
        """Reads the pipes until both are closed or `until`; True when closed."""
        while pipes_open():
            left = until - time.monotonic()
            if left <= 0:
                return False
            read_ready(left)
        return True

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
            if exited_at is None and _has_exited(pid):
                exited_at = time.monotonic()
                if pidfd is not None:
                    selector.unregister(pidfd)
            if exited_at is not None and not pipes_open():
                break
            now = time.monotonic()
            if now >= deadline:
                failure = "timed out after %g s" % timeout
                break
            if exited_at is not None and now >= exited_at + PIPE_GRACE_SECONDS:
                failure = "exited, but a process it started still holds its output"
                break
            wait = deadline - now
            if exited_at is not None:
                wait = min(wait, exited_at + PIPE_GRACE_SECONDS - now)
            elif pidfd is None:
                wait = min(wait, _POLL_SECONDS)
            read_ready(wait)
    finally:
        # Whatever ended the wait (the end of the run, a failure above, or an
        # exception such as SIGINT), nothing of the group stays behind. The
        # program, a zombie or not yet, still holds the group's id.
        _kill_group(pid)
        if failure is not None:
            if drain(time.monotonic() + KILL_GRACE_SECONDS):
                failure += " (its process group was killed)"
            else:
                failure += ("; its process group was killed, but a process that left it "
                            "(a session of its own) still holds the output and still runs")
        left = _what_it_left(pid, cpu, expected_nice)
        _, status, rusage = os.wait4(pid, 0)
        _ended(pid)
        process.returncode = os.waitstatus_to_exitcode(status)
        if pidfd is not None:
            os.close(pidfd)
        selector.close()
        for stream in captures:
            stream.close()
    code = process.returncode
    out, err = captures[process.stdout], captures[process.stderr]
    return Outcome(wall_seconds=(exited_at or time.monotonic()) - started,
                   max_rss_kib=rusage.ru_maxrss,  # KiB on Linux
                   exit_status=code if code >= 0 else None,
                   signal=-code if code < 0 else None,
                   stdout=bytes(out.kept), stderr=bytes(err.kept),
                   stdout_bytes=out.total, stderr_bytes=err.total, failure=failure,
                   usage=Usage(user_seconds=rusage.ru_utime, system_seconds=rusage.ru_stime,
                               voluntary_switches=rusage.ru_nvcsw,
                               involuntary_switches=rusage.ru_nivcsw,
                               minor_faults=rusage.ru_minflt, major_faults=rusage.ru_majflt),
                   niced=nice is not None and (left is None or "priority" not in left),
                   left=left)


def _threads() -> List[int]:
    try:
        return [int(name) for name in os.listdir("/proc/self/task")]
    except (OSError, ValueError):
        return [0]  # the calling thread alone


def _set_affinity(cpus: Set[int]) -> None:
    for thread in _threads():
        try:
            os.sched_setaffinity(thread, cpus)
        except (ProcessLookupError, PermissionError):
            pass  # a thread that ended meanwhile


@contextlib.contextmanager
def off_cpus(timed: Iterable[int]) -> Iterator[Optional[List[int]]]:
    """Runs this process, every thread of it and every thread it starts
    meanwhile, on the CPUs it may use less `timed`, and gives them; where
    none is left, it stays where it is and gives None. What the tool does
    between runs (its threads, the saves, the live line) then never takes a
    timed program's CPU; each program is pinned to its own CPU as it starts
    (run's `cpu`), so it leaves this set. The set it had is restored after."""
    if not hasattr(os, "sched_setaffinity"):
        yield None
        return
    had = os.sched_getaffinity(0)
    free = had - set(timed)
    if not free:
        yield None
        return
    _set_affinity(free)
    try:
        yield sorted(free)
    finally:
        _set_affinity(had)


def run_tool(argv, cwd=None, env=None) -> Tuple[int, str]:
    """Runs a tool (CMake, a build, CTest) to its end: (exit status, what it
    wrote to stdout and stderr, together). Unlike run() it has no timeout
    and keeps all of the output. Like run(), the tool starts in a process
    group and session of its own, so that when this process is interrupted
    (SIGINT, or SIGTERM turned into an exception) the whole group, every
    compiler a build started included, is killed before the interruption
    goes on; and a terminal's Ctrl-C reaches this process alone, which then
    does that."""
    check_stop()
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, start_new_session=True, cwd=cwd,
                               env=env, preexec_fn=_die_with_parent)
    try:
        _started(process.pid)
        output, _ = process.communicate()
    except BaseException:
        _kill_group(process.pid)
        process.wait()
        raise
    finally:
        _ended(process.pid)
        if process.stdout:
            process.stdout.close()
    return process.returncode, output.decode(errors="replace")


def start(argv, cwd=None, env=None):
    """Starts a tool that runs on beside this process (a study's shard on a
    worker, say), for exited() and end(): in a session of its own, dying
    with the thread that started it, its standard error a pipe of text
    lines, its standard output discarded."""
    check_stop()
    child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             cwd=cwd, env=env, preexec_fn=_die_with_parent)
    _started(child.pid)
    return child


def exited(child):
    """True once a child of start() has exited; it is left unreaped, so that
    end() kills its group and no other."""
    return _has_exited(child.pid)


def end(child):
    """Kills what is left of a child of start() and its group, and reaps it."""
    _kill_group(child.pid)
    child.wait()
    _ended(child.pid)


def _die_with_parent():
    if _LIBC is not None:
        _LIBC.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def _what_it_left(pid, cpu, expected_nice):
    """What the process `pid`, not yet reaped, changed of its priority or
    its CPU, as its own record in /proc says (a zombie keeps it): None when
    nothing, or where it cannot be read."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        with open("/proc/%d/status" % pid) as f:
            allowed = next((line.split(":", 1)[1].strip() for line in f
                            if line.startswith("Cpus_allowed_list:")), None)
        niceness, last = int(fields[16]), int(fields[36])
    except (OSError, ValueError, IndexError):
        return None
    found = []
    if niceness != expected_nice:
        found.append("changed its priority to nice %d (it was started at %d)"
                     % (niceness, expected_nice))
    if cpu is not None and (last != cpu or allowed != str(cpu)):
        found.append("left CPU %d (it ended on CPU %d, allowed CPUs %s)" % (cpu, last, allowed))
    return "; ".join(found) or None


def _has_exited(pid):
    """True once `pid` has exited; it is left unreaped (a zombie)."""
    result = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
    return result is not None and result.si_pid == pid


def _registered(selector, stream):
    try:
        selector.get_key(stream)
        return True
    except KeyError:
        return False


def signal_name(number):
    """SIGSEGV, SIGRTMIN+6, or "signal 99" for a number with no name."""
    try:
        return signal.Signals(number).name
    except ValueError:
        low, high = signal.SIGRTMIN, signal.SIGRTMAX
        if low <= number <= high:
            return "SIGRTMIN+%d" % (number - low)
        return "signal %d" % number
