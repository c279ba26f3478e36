"""The one way the tools write a file: whole or not at all, and never over
anything but a regular file.

Policy, the same in the check before the runs and in every write:

- A symbolic link is followed: the link stays, and the file it names is
  written. Whatever the path resolves to must be a regular file or nothing;
  a folder, a FIFO, a socket or a device is refused, at the check and again
  just before the rename, so that a path that changed in between is never
  replaced.
- The text goes to a temporary file in the target's folder, which is then
  renamed over the target: a reader never sees half a file, and a write
  that fails part way (a full disk, a file-size limit) leaves the previous
  version as it was.
- A new file gets the mode the umask gives (as open() would); a file that is
  replaced keeps its mode.
- A name longer than the file system takes is refused at the check.
- A name ending in ".gz" is written gzip-compressed, and any file that is
  a gzip stream is read back (read_content) as the text it holds, whatever
  its name or a link to it is called: results stay small in git, and what
  a file holds, not how it is packed, is what a digest of it names. The
  stream is written with no time stamp, so the same text gives the same
  bytes.
"""

import errno
import fcntl
import gzip
import hashlib
import os
import stat
import tempfile
import time
import zlib
from typing import (BinaryIO, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, TextIO,
                    Tuple, Union)

_TEMPORARY_PREFIX = ".heapbench-"

COMPRESSED_SUFFIX = ".gz"
_GZIP_MAGIC = b"\x1f\x8b"
# What a compressed file may expand to: a small file that expands without
# end is a hostile one, not a result (the largest study is some 10 MB).
MAX_CONTENT_BYTES = 1 << 30


class OutputError(OSError):
    """An output path that cannot be written, or may not be replaced."""

    def __str__(self) -> str:
        return self.strerror


def target(path: str) -> str:
    """The file a write to `path` replaces (symbolic links followed); raises
    OutputError when something other than a regular file stands there."""
    real = os.path.realpath(path)
    try:
        status = os.lstat(real)
    except FileNotFoundError:
        return real
    except OSError as error:
        raise OutputError(error.errno, "%s: %s" % (path, error.strerror)) from None
    if not stat.S_ISREG(status.st_mode):
        raise OutputError(errno.EEXIST, "%s: not a regular file, so it is not replaced" % path)
    return real


def _identity(path: str) -> Optional[Tuple[int, int]]:
    """(device, inode) of the file at `path`, links followed; None if none."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return status.st_dev, status.st_ino


def check(paths: Mapping[str, Optional[str]], inputs: Iterable[str] = ()) -> None:
    """Checks, before anything runs, that each named output can be written.

    `paths` maps an option (say "--json") to its path or None; `inputs` are
    the files the command reads (a results file, a program). Raises
    OutputError naming the option for two outputs on one file, an output
    that is one of the inputs (the same file by device and inode, whatever
    the names), a path where something other than a regular file stands, a
    name the file system does not take, or a folder that does not exist or
    takes no new file (tried by creating one).
    """
    read = {_identity(path): path for path in inputs if path is not None}
    read.pop(None, None)
    seen: Dict[str, str] = {}
    for option, path in paths.items():
        if path is None:
            continue
        try:
            real = target(path)
        except OutputError as error:
            raise OutputError(error.errno, "%s %s" % (option, error.strerror)) from None
        if real in seen:
            raise OutputError(errno.EEXIST, "%s and %s name the same file: %s"
                              % (seen[real], option, path))
        seen[real] = option
        source = read.get(_identity(real))
        if source is not None:
            raise OutputError(errno.EEXIST, "%s %s is %s, which this command reads: it is not "
                              "replaced" % (option, path, "the same file as " + source
                                            if source != path else "an input"))
        folder, name = os.path.split(real)
        try:
            longest = os.pathconf(folder, "PC_NAME_MAX")
        except OSError:
            longest = 255
        if len(os.fsencode(name)) > longest:
            raise OutputError(errno.ENAMETOOLONG, "%s %s: File name too long (its file system "
                              "takes %d bytes)" % (option, path, longest))
        try:
            with tempfile.NamedTemporaryFile(dir=folder, prefix=_TEMPORARY_PREFIX):
                pass
        except OSError as error:
            raise OutputError(error.errno, "%s %s: cannot write in %s: %s"
                              % (option, path, folder, error.strerror or error)) from None


def make_folder(path: str, option: str) -> List[str]:
    """Makes the folder `path` (and its parents) unless it is there, and
    returns the folders it made, the outermost first (for remove_folders);
    raises OutputError naming `option` when something else stands there (a
    file, a dangling link) or it cannot be made."""
    made: List[str] = []
    missing = os.path.abspath(path)
    while not os.path.lexists(missing) and os.path.dirname(missing) != missing:
        made.insert(0, missing)
        missing = os.path.dirname(missing)
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as error:
        if os.path.lexists(path) and not os.path.isdir(path):
            raise OutputError(errno.ENOTDIR, "%s %s: not a folder" % (option, path)) from None
        raise OutputError(error.errno, "%s %s: cannot make the folder: %s"
                          % (option, path, error.strerror or error)) from None
    return made


def remove_folders(made: Sequence[str]) -> None:
    """Removes the folders that make_folder made, the innermost first, as
    long as they are empty: a command that wrote nothing leaves nothing."""
    for folder in reversed(made):
        try:
            os.rmdir(folder)
        except OSError:
            return


def _new_file_mode() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return 0o666 & ~mask


def write(path: str, content: Optional[Union[str, bytes]],
          write_to: Optional[Callable[[BinaryIO], object]] = None,
          mode: Optional[int] = None) -> None:
    """Writes `content` (str or bytes) to `path` whole, or raises OSError and
    leaves whatever stood there unchanged. `write_to(file)`, when given,
    writes the content instead (a figure's savefig, for example); `mode`,
    when given, is the new file's mode."""
    if content is None and write_to is None:
        raise ValueError("%s: nothing to write" % path)
    if compressed(path):
        if content is None:
            raise ValueError("%s: a compressed file is written from its content" % path)
        content = gzip.compress(content.encode() if isinstance(content, str) else content,
                                compresslevel=9, mtime=0)
    real = target(path)
    folder = os.path.dirname(real)
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=_TEMPORARY_PREFIX)
    try:
        with os.fdopen(handle, "wb") as f:
            if write_to is not None:
                write_to(f)
            elif isinstance(content, str):
                f.write(content.encode())
            elif content is not None:
                f.write(content)
        if mode is None:
            try:
                mode = stat.S_IMODE(os.stat(real).st_mode)
            except FileNotFoundError:
                mode = _new_file_mode()
        os.chmod(temporary, mode)
        target(path)  # again: what stands there now is what is replaced
        os.replace(temporary, real)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def new_for_appending(path: str) -> TextIO:
    """A new, empty file at `path`, open for appending text: a journal. What
    stood there before (a regular file or a symbolic link: an older
    journal) is removed, never written through or truncated, so that a link
    or a second name planted there cannot point the appends at another
    file; a folder, a FIFO, a socket or a device there is refused."""
    try:
        status: Optional[os.stat_result] = os.lstat(path)
    except FileNotFoundError:
        status = None
    if status is not None:
        if not (stat.S_ISREG(status.st_mode) or stat.S_ISLNK(status.st_mode)):
            raise OutputError(errno.EEXIST, "%s: not a regular file, so it is not replaced"
                              % path)
        os.unlink(path)
    handle = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_APPEND
                     | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0),
                     _new_file_mode())
    return os.fdopen(handle, "w", encoding="utf-8")


def sha256(path: str) -> str:
    """The SHA-256 of the file at `path`, in hex."""
    hasher = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            hasher.update(block)
    return hasher.hexdigest()


def read_regular(path: str) -> bytes:
    """The whole content of the regular file at `path` (links followed).
    Anything else, a FIFO or a device among them, is refused without being
    waited on or read: OSError, as for a file that is not there."""
    handle = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    with os.fdopen(handle, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise OSError(errno.EINVAL, "not a regular file")
        return f.read()


def compressed(path: str) -> bool:
    """Whether a file written at `path` is gzip-compressed."""
    return path.endswith(COMPRESSED_SUFFIX)


def read_content(path: str) -> bytes:
    """What the regular file at `path` holds (read_regular), uncompressed
    where it is a gzip stream: ValueError for one that is not a whole gzip
    stream, is cut short, has bytes after its end or expands past
    MAX_CONTENT_BYTES. No text the tools read starts as gzip does."""
    raw = read_regular(path)
    if not raw.startswith(_GZIP_MAGIC):
        return raw
    stream = zlib.decompressobj(16 + zlib.MAX_WBITS)
    try:
        content = stream.decompress(raw, MAX_CONTENT_BYTES)
    except zlib.error as error:
        raise ValueError("not gzip-compressed: %s" % error) from None
    if stream.unconsumed_tail:
        raise ValueError("expands past %d bytes: not a result" % MAX_CONTENT_BYTES)
    if not stream.eof:
        raise ValueError("its gzip stream is cut short")
    if stream.unused_data:
        raise ValueError("%d bytes after its gzip stream" % len(stream.unused_data))
    return content


def copy(source: str, path: str) -> None:
    """Copies the file `source` to `path` whole, with `source`'s mode (a
    program stays executable)."""
    with open(source, "rb") as f:
        write(path, f.read(), mode=stat.S_IMODE(os.fstat(f.fileno()).st_mode))


class Outputs:
    """The outputs of one command: checked (check()) when made, so that a
    bad one is refused before anything runs, and each locked (Lock) from
    `with` on, so that no second command writes them meanwhile."""

    def __init__(self, paths: Mapping[str, Optional[str]], inputs: Iterable[str] = ()) -> None:
        check(paths, inputs)
        self.paths = [path for path in paths.values() if path is not None]
        self.locks: List[Lock] = []

    def __enter__(self) -> "Outputs":
        try:
            for path in self.paths:
                lock = Lock(path)
                lock.acquire()
                self.locks.append(lock)
        except BaseException:
            self.release()
            raise
        return self

    def __exit__(self, *_: object) -> None:
        self.release()

    def release(self) -> None:
        for lock in self.locks:
            lock.release()
        self.locks = []


class Lock:
    """Keeps a second process from writing the same output at the same time.

    The lock is an flock on a small file beside the output (".NAME.lock"),
    released by the kernel when this process ends however it ends; the file
    is removed when the lock is let go. With `wait`, a second process waits
    for the lock instead of failing.

    A holder takes its lock only while the file it locked is still the one
    at the path: a process that locked a file that another one removed
    meanwhile tries again on the new one. So a lock file can be removed by
    whoever holds it, and one that no process holds (its holder was killed
    outright, before it could remove it) is removed by the next lock taken
    in its folder (sweep)."""

    def __init__(self, path: str, wait: bool = False) -> None:
        self.output = path
        folder, name = os.path.split(os.path.realpath(path))
        self.path = os.path.join(folder, lock_name(name))
        self.handle: Optional[int] = None
        self.wait = wait

    def acquire(self) -> None:
        while True:
            handle = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | (0 if self.wait else fcntl.LOCK_NB))
            except BlockingIOError:
                # Held: by a runner, or for a moment by a sweep that is
                # about to remove the file, after which it is tried again.
                time.sleep(_SWEEP_SECONDS)
                swept = not _still_at(handle, self.path)
                os.close(handle)
                if swept:
                    continue
                raise OutputError(errno.EBUSY, "%s is being written by another runner (it "
                                  "holds %s)" % (self.output, self.path)) from None
            if _still_at(handle, self.path):
                break
            os.close(handle)  # removed by its last holder while this one waited
        self.handle = handle
        sweep(os.path.dirname(self.path), keep=self.path)

    def release(self) -> None:
        if self.handle is not None:
            try:
                os.unlink(self.path)
            except OSError:
                pass
            os.close(self.handle)
            self.handle = None


_LOCK_SUFFIX = ".lock"
# Far longer than a sweep holds a lock it found free (one unlink).
_SWEEP_SECONDS = 0.05


def lock_name(name: str) -> str:
    return ".%s%s" % (name, _LOCK_SUFFIX)


def _still_at(handle: int, path: str) -> bool:
    """Whether the file open at `handle` is the one at `path` now."""
    try:
        here = os.stat(path, follow_symlinks=False)
    except OSError:
        return False
    mine = os.fstat(handle)
    return (here.st_dev, here.st_ino) == (mine.st_dev, mine.st_ino)


def sweep(folder: str, keep: Optional[str] = None) -> None:
    """Removes the lock files in `folder` that no process holds: those of a
    tool killed outright. One that a process holds, or takes meanwhile, is
    left; each is tried without waiting."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        path = os.path.join(folder, name)
        if not (name.startswith(".") and name.endswith(_LOCK_SUFFIX)) or path == keep:
            continue
        try:
            handle = os.open(path, os.O_RDWR | os.O_NOFOLLOW | getattr(os, "O_NONBLOCK", 0))
        except OSError:
            continue
        try:
            if not stat.S_ISREG(os.fstat(handle).st_mode) or os.fstat(handle).st_size:
                continue  # none of ours: they are empty regular files
            try:
                fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                continue  # held
            if _still_at(handle, path):
                os.unlink(path)
        finally:
            os.close(handle)
