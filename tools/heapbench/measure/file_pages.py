"""A file's pages in the page cache: how many are there, and dropping them,
so that the next run of a program reads it into new physical pages.

A program's text runs from the page cache's copy of its file: the physical
pages it lands in decide which cache sets its code shares with everything
else. The kernel keeps that copy while memory allows and drops it when it
needs the memory, or when told to drop the whole cache (seen here: a
program run an hour earlier had no page left, and /proc/vmstat's
drop_pagecache counting drops made from outside the project), so one
program may run from another placement of its code in each run of a
study. Linux only: mincore(2) over a mapping that is never touched (so
counting faults nothing in), and posix_fadvise(POSIX_FADV_DONTNEED),
which drops the clean pages no process maps.
"""

import ctypes
import ctypes.util
import mmap
import os
from typing import Tuple

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_char_p]
_MAP_FAILED = ctypes.c_void_p(-1).value


def _raise(what: str, path: str) -> None:
    number = ctypes.get_errno()
    raise OSError(number, "%s: %s" % (what, os.strerror(number)), path)


def resident(path: str) -> Tuple[int, int]:
    """(pages of `path` in the page cache, pages of the whole file)."""
    page = mmap.PAGESIZE
    fd = os.open(path, os.O_RDONLY)
    try:
        size = os.fstat(fd).st_size
        total = (size + page - 1) // page
        if total == 0:
            return 0, 0
        address = _libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
        if address is None or address == _MAP_FAILED:
            _raise("mmap", path)
        try:
            vector = ctypes.create_string_buffer(total)
            if _libc.mincore(address, size, vector) != 0:
                _raise("mincore", path)
            return sum(byte & 1 for byte in vector.raw), total
        finally:
            _libc.munmap(address, size)
    finally:
        os.close(fd)


def evict(path: str) -> int:
    """Drops the page cache's copy of `path` (written back first, since a
    dirty page is not dropped); returns the pages still there, which is 0
    unless a process maps the file."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    return resident(path)[0]
