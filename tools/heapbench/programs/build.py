"""Building the project's two programs through CMake, on whatever this
machine has: Ninja where it is found, Make otherwise, and one line naming
the Debian package when a tool the build needs is missing."""

import os
import shutil

from heapbench.measure import process
from heapbench.records import files

_HERE = os.path.abspath(__file__)  # the checkout's tools/heapbench/programs/build.py
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(_HERE))))
TOOLS = os.path.join(ROOT, "tools")
PROGRAMS = ("nodeheap_bench", "classheap_bench")
FIXED_CLOCK = "fixed_clock"  # the library counting runs preload
MEMORY_PROBE = "memory_probe"  # the memory-speed probe taken before each timed run
INSTALL_ALL = "or run 'bash .ci/run' as root, which installs everything"
# What CMake says when a folder's compiler changed and it starts its cache anew.
CACHE_DELETED = "You have changed variables that require your cache to be deleted"


class MissingTool(Exception):
    """A tool the build needs is not on PATH; the message names its package."""


class BuildFailed(Exception):
    """CMake ran and failed; the message holds its output."""


def generator(which=shutil.which):
    """The CMake generator to use: Ninja where it is found, else Make."""
    if which("ninja"):
        return "Ninja"
    if which("make"):
        return "Unix Makefiles"
    raise MissingTool("neither ninja nor make is installed (Debian: apt-get install "
                      "ninja-build), " + INSTALL_ALL)


def check_tools(which=shutil.which, environ=os.environ):
    """Raises MissingTool unless CMake and a C++ compiler can be found."""
    if not which("cmake"):
        raise MissingTool("cmake is not installed (Debian: apt-get install cmake), " + INSTALL_ALL)
    compilers = [environ["CXX"]] if environ.get("CXX") else ["c++", "g++", "clang++"]
    if not any(which(c) for c in compilers):
        raise MissingTool("no C++ compiler is installed (Debian: apt-get install g++), "
                          + INSTALL_ALL)


def release_programs(root=ROOT, build_dir=None, configure_options=()):
    """Builds the two Release programs (configuring first) and returns their
    paths; the build tool skips what is current. Returns the configure
    step's output too, for its status lines."""
    build_dir = build_dir or os.path.join(root, "build", "release")
    log = preset_targets("release", PROGRAMS, root, build_dir, configure_options)
    return [os.path.join(build_dir, "programs", name) for name in PROGRAMS], log


def fixed_clock(root=ROOT):
    """Builds the clock library that counting runs preload; returns its path."""
    build_dir = os.path.join(root, "build", "release")
    preset_targets("release", [FIXED_CLOCK], root, build_dir)
    return os.path.join(build_dir, "tools", "lib%s.so" % FIXED_CLOCK)


def memory_probe(root=ROOT):
    """Builds the memory-speed probe; returns its path. Tools that run at
    once (a study's shards, comparisons side by side) build it in turn."""
    build_dir = os.path.join(root, "build", "release")
    os.makedirs(os.path.dirname(build_dir), exist_ok=True)
    lock = files.Lock(build_dir, wait=True)
    lock.acquire()
    try:
        preset_targets("release", [MEMORY_PROBE], root, build_dir)
    finally:
        lock.release()
    return os.path.join(build_dir, "tools", MEMORY_PROBE)


def cache(build_dir):
    """{name: value} of a build folder's CMakeCache.txt; {} where there is none."""
    entries = {}
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                line = line.rstrip("\n")
                if not line or line.startswith(("#", "//")) or "=" not in line:
                    continue
                key, value = line.split("=", 1)
                entries[key.split(":", 1)[0]] = value
    except OSError:
        return {}
    return entries


def cached_generator(build_dir):
    """The generator a build folder was configured with, or None."""
    return cache(build_dir).get("CMAKE_GENERATOR") or None


def preset_targets(preset, targets=(), root=ROOT, build_dir=None, configure_options=()):
    """Builds `targets` (all, when none are named) of a configure preset in its
    folder and returns CMake's output. It always configures first: a re-run
    of CMake is cheap, and so an edited preset, or other options, reach a
    folder that was configured before (its generator kept)."""
    check_tools()
    build_dir = build_dir or os.path.join(root, "build", preset)
    steps = [["cmake", "--preset", preset, "-G", cached_generator(build_dir) or generator(),
              "-S", root, "-B", build_dir, *configure_options],
             ["cmake", "--build", build_dir] + (["--target", *targets] if targets else [])]
    log = ""
    for step in steps:
        status, output = process.run_tool(step, cwd=root)
        log += output
        if status == 0 and step is steps[0] and CACHE_DELETED in output:
            # A folder configured before with another compiler: CMake deleted
            # its cache and configured again without the preset's variables
            # (CMAKE_CXX_FLAGS_RELEASE back at its default -O3, say). A second
            # configure applies them.
            status, output = process.run_tool(step, cwd=root)
            log += output
        if status != 0:
            raise BuildFailed("%s\nbuilding %s failed: %s"
                              % (log, " ".join(targets) or preset, " ".join(step)))
    return log
