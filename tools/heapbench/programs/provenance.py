"""What a measured program was built from, as its build folder records it:
the compiler, its version, the exact compile commands (from CMake's
compile_commands.json) and a hash of the binary, so that a result names the
flags that were used rather than those a preset says today."""

import functools
import json
import os
import shutil
import subprocess

from heapbench.programs import build
from heapbench.records import files


@functools.lru_cache(maxsize=None)
def compiler_version(compiler):
    try:
        done = subprocess.run([compiler, "--version"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
    except OSError:
        return None
    return done.stdout.splitlines()[0] if done.returncode == 0 and done.stdout else None


sha256 = files.sha256


class NotAsMeant(build.BuildFailed):
    """A build folder whose cache says otherwise than its preset means."""


_TRUE, _FALSE = {"ON", "TRUE", "YES", "Y", "1"}, {"OFF", "FALSE", "NO", "N", "0", ""}


def _same_setting(key, meant, cached):
    if isinstance(meant, bool):
        meant = "ON" if meant else "OFF"
    meant, cached = str(meant), str(cached)
    if key.endswith("_COMPILER"):
        # A preset names a compiler as the PATH finds it; the cache has its path.
        return os.path.realpath(shutil.which(meant) or meant) == \
            os.path.realpath(shutil.which(cached) or cached)
    for words in (_TRUE, _FALSE):
        if meant.upper() in words and cached.upper() in words:
            return True
    return meant == cached


def check_cache(build_dir, meant):
    """Raises NotAsMeant naming the first variable of `meant` ({name:
    value}, presets.meant) that the folder's cache lacks or holds otherwise:
    a folder configured by hand would be timed as the preset it is not."""
    cached = build.cache(build_dir)
    for key, value in sorted(meant.items()):
        if key not in cached or not _same_setting(key, value, cached[key]):
            raise NotAsMeant("%s: its cache has %s=%s, where its preset means %r; configure "
                             "it afresh (cmake --fresh) or remove it"
                             % (build_dir, key, cached.get(key, "(nothing)"), value))


def record(build_dir, programs, meant=None):
    """What `build_dir` built, for `programs` ({name: path relative to it}):
    {compiler, compiler_version, commands (every compile command of the
    folder, sorted), programs: {name: sha256 of the binary}}. With `meant`,
    the folder's cache is checked against it first (check_cache)."""
    if meant is not None:
        check_cache(build_dir, meant)
    try:
        with open(os.path.join(build_dir, "compile_commands.json")) as f:
            entries = json.load(f)
    except (OSError, ValueError):
        entries = []
    commands = sorted(entry["command"] for entry in entries if "command" in entry)
    compiler = commands[0].split()[0] if commands else None
    hashes = {}
    for name, relative in programs.items():
        path = os.path.join(build_dir, relative)
        hashes[name] = sha256(path) if os.path.exists(path) else None
    return {"compiler": compiler,
            "compiler_version": compiler_version(compiler) if compiler else None,
            "commands": commands, "programs": hashes}
