"""What a measured program was built from, as its build folder records it:
the compiler, its version, the exact compile commands (from CMake's
compile_commands.json) and a hash of the binary, so that a result names the
flags that were used rather than those a preset says today."""

import functools
import hashlib
import json
import os
import subprocess


@functools.lru_cache(maxsize=None)
def compiler_version(compiler):
    try:
        done = subprocess.run([compiler, "--version"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
    except OSError:
        return None
    return done.stdout.splitlines()[0] if done.returncode == 0 and done.stdout else None


def sha256(path):
    hasher = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            hasher.update(block)
    return hasher.hexdigest()


def record(build_dir, programs):
    """What `build_dir` built, for `programs` ({name: path relative to it}):
    {compiler, compiler_version, commands (every compile command of the
    folder, sorted), programs: {name: sha256 of the binary}}."""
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
