"""The study's second axis: what a user controls besides the style, each
setup against the default build of the same program, and the style's
answer (node -> class) under each.

Run-time setups (another allocator, glibc's huge pages) run the default
build's binaries, byte for byte, with the allocator preloaded or the
tunable set: preloading rather than linking changes the allocator and
nothing else, where linking would move the code and add the library's
symbols to the binary. Build setups (static linking, link-time
optimisation, profile feedback) are presets of their own, built from the
same source.

Every program of the axis, the default included, runs through a small
wrapper script that sets its environment and pads it to one size, so that
no setup shifts the stack by a different environment size than another.

Launch setups run the default build's binaries as they are, started
another way: with a larger environment (which moves the initial stack, and
with it the address of every local variable: Mytkowicz et al., "Producing
wrong data without doing anything obviously wrong!", ASPLOS 2009), or with
address-space layout randomisation turned off for the program
(setarch -R), or both. They are not in the axis unless named: they ask
whether how a program is started moves the answer, not what a user may
choose.
"""

import dataclasses
import os
import shlex
import shutil
from typing import Dict, List, Optional, Tuple

from heapbench.measure import process, report_line
from heapbench.programs import build
from heapbench.records import files

BASE_PRESET = "gcc-o3"
LIBRARIES = "/usr/lib/x86_64-linux-gnu"
# The padded size of every wrapper's own variables, in bytes of NAME=value.
ENVIRONMENT_BYTES = 192
PADDING_VARIABLE = "HEAP_SETUP_PADDING"
STYLES = {"node": "programs/nodeheap_bench", "class": "programs/classheap_bench"}
TARGETS = ("nodeheap_bench", "classheap_bench")
SETARCH = "/usr/bin/setarch"
# Each step of the launch setups' padding adds 1 KiB and 16 bytes: four
# steps put the stack at four places within a page and at each 16-byte
# place within a cache line (the stack is kept 16-byte aligned).
PADDING_STEP = 1040
PADDING_STEPS = 4


@dataclasses.dataclass(frozen=True)
class Setup:
    name: str
    what: str  # one line for the report
    preset: str  # the build it runs
    environment: Tuple[Tuple[str, str], ...] = ()
    library: Optional[str] = None  # must exist, else the setup is skipped
    package: Optional[str] = None  # the Debian package that has it
    profile_feedback: bool = False  # built twice: instrumented, trained, then with the profile
    # Why callgrind cannot count it, if it cannot.
    uncountable: Optional[str] = None
    # Bytes of environment beyond ENVIRONMENT_BYTES.
    extra_environment: int = 0
    # The command the binary is started through, which then runs it.
    launcher: Tuple[str, ...] = ()

    def missing(self):
        """Why this setup cannot run here, in one line, or None."""
        if self.library and not os.path.exists(self.library):
            return "%s is missing (Debian: apt-get install %s)" % (self.library, self.package)
        if self.launcher and not os.access(self.launcher[0], os.X_OK):
            return "%s is missing (Debian: apt-get install util-linux)" % self.launcher[0]
        return None

    def environment_bytes(self) -> int:
        return ENVIRONMENT_BYTES + self.extra_environment


DEFAULT = Setup("default", "g++ -O3, glibc's malloc", BASE_PRESET)
SETUPS = [
    DEFAULT,
    Setup("mimalloc", "mimalloc, preloaded", BASE_PRESET,
          (("LD_PRELOAD", LIBRARIES + "/libmimalloc.so.2"),),
          LIBRARIES + "/libmimalloc.so.2", "libmimalloc2.0"),
    Setup("jemalloc", "jemalloc, preloaded", BASE_PRESET,
          (("LD_PRELOAD", LIBRARIES + "/libjemalloc.so.2"),),
          LIBRARIES + "/libjemalloc.so.2", "libjemalloc2"),
    Setup("tcmalloc", "tcmalloc (gperftools), preloaded", BASE_PRESET,
          (("LD_PRELOAD", LIBRARIES + "/libtcmalloc.so.4"),),
          LIBRARIES + "/libtcmalloc.so.4", "libgoogle-perftools4"),
    Setup("huge-pages", "glibc's malloc on transparent huge pages "
          "(GLIBC_TUNABLES=glibc.malloc.hugetlb=1)", BASE_PRESET,
          (("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"),)),
    Setup("static", "linked statically", "gcc-o3-static",
          uncountable="a static binary cannot preload the fixed clock that splits the phases"),
    Setup("LTO", "link-time optimisation", "gcc-o3-lto"),
    Setup("PGO", "profile feedback, trained on the program's own run", "gcc-o3-pgo",
          profile_feedback=True),
]
# Valgrind builds the program's stack and address space itself.
_LAUNCH_UNCOUNTABLE = "callgrind lays out the stack and the address space itself"


def _launch(aslr: bool, steps: int) -> Setup:
    name = "+".join((["no-ASLR"] if not aslr else [])
                    + (["env%d" % (steps * PADDING_STEP)] if steps else []))
    what = "; ".join((["address-space layout randomisation off (setarch -R)"] if not aslr else [])
                     + (["%d bytes more environment" % (steps * PADDING_STEP)] if steps else []))
    return Setup(name, what, BASE_PRESET, uncountable=_LAUNCH_UNCOUNTABLE,
                 extra_environment=steps * PADDING_STEP,
                 launcher=() if aslr else (SETARCH, "-R"))


LAUNCH_SETUPS = ([_launch(True, steps) for steps in range(1, PADDING_STEPS + 1)]
                 + [_launch(False, steps) for steps in range(PADDING_STEPS + 1)])
BY_NAME = {setup.name: setup for setup in SETUPS + LAUNCH_SETUPS}
# The axis's setups unless others are named: what a user may choose.
AXIS_SETUPS = tuple(setup.name for setup in SETUPS)


@dataclasses.dataclass(frozen=True)
class Program:
    """One program of the axis: the wrapper that is timed, and the binary and
    environment it runs, which is what is counted."""

    wrapper: str
    binary: str
    environment: Dict[str, str]
    uncountable: Optional[str] = None
    launcher: Tuple[str, ...] = ()


def padded(environment, size=ENVIRONMENT_BYTES):
    """The setup's variables and a padding variable that brings the total
    to `size` bytes of NAME=value."""
    used = sum(len(name) + 1 + len(value) for name, value in environment)
    room = size - used - len(PADDING_VARIABLE) - 1
    if room < 0:
        raise ValueError("a setup's environment is longer than %d bytes" % size)
    return dict(environment, **{PADDING_VARIABLE: "x" * room})


# Starts a program with the environment named and no other: what the caller
# has set (a GLIBC_TUNABLES, an LD_PRELOAD of its own) reaches no setup.
ENV = "/usr/bin/env"


def wrapper_text(binary, environment, launcher=()):
    first = launcher[0] if launcher else binary
    if "=" in first:
        # env would take it for one more variable, not the program.
        raise ValueError("a program path with '=' in it cannot be run through %s: %s"
                         % (ENV, first))
    size = sum(len(name) + 1 + len(value) for name, value in environment.items())
    lines = ["#!/bin/sh",
             "# Written by the study: runs the program below with its setup's environment",
             "# and nothing else, padded to %d bytes." % size,
             "exec %s -i \\" % ENV]
    lines += ["  %s \\" % shlex.quote("%s=%s" % (name, value))
              for name, value in sorted(environment.items())]
    lines += ["  %s \\" % shlex.quote(word) for word in launcher]
    lines.append('  %s "$@"' % shlex.quote(binary))
    return "\n".join(lines) + "\n"


def write_wrapper(path, binary, environment, launcher=()):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Whole or not at all: a wrapper cut short by a full disk would run the
    # program with half its setup.
    files.write(path, wrapper_text(binary, environment, launcher), mode=0o755)


def build_folder(root, setup):
    return os.path.join(root, "build", setup.preset)


def _profile(root, setup):
    return os.path.join(build_folder(root, setup), "profile")


def configure_options(root, setup, training=False):
    """The options beyond its preset that a setup's build is configured
    with: profile feedback's flags, to write the profile when `training`,
    else to use it."""
    if not setup.profile_feedback:
        return []
    profile = _profile(root, setup)
    if training:
        return ["-DCMAKE_CXX_FLAGS=-fprofile-generate=%s -fprofile-update=single" % profile]
    return ["-DCMAKE_CXX_FLAGS=-fprofile-use=%s -fprofile-correction" % profile]


def build_setup(root, setup, say):
    """Builds a setup's two programs; with profile feedback, first
    instrumented, then trained by one run of each, then again with the
    profile, all in one build folder so that the profile's object names
    match."""
    if not setup.profile_feedback:
        build.preset_targets(setup.preset, TARGETS, root=root)
        check_style(root, setup)
        return
    folder = build_folder(root, setup)
    shutil.rmtree(_profile(root, setup), ignore_errors=True)
    say("%s: building instrumented" % setup.name)
    build.preset_targets(setup.preset, TARGETS, root=root,
                         configure_options=configure_options(root, setup, training=True))
    for style, relative in STYLES.items():
        say("%s: training the %s program" % (setup.name, style))
        outcome = process.run([os.path.join(folder, relative)], 600.0)
        if outcome.failure or outcome.exit_status != 0:
            raise build.BuildFailed("%s: the training run of %s failed: %s" % (
                setup.name, relative, outcome.failure or "exit status %s" % outcome.exit_status))
        report_line.parse_report(outcome.stdout.decode(errors="replace"))
    say("%s: building with the profile" % setup.name)
    build.preset_targets(setup.preset, TARGETS, root=root,
                         configure_options=configure_options(root, setup))
    check_style(root, setup)


def check_style(root, setup):
    """A setup may not change what the style is: link-time optimisation or a
    profile could expand the node style's calls, so the build's own
    disassembly check must pass on it before it is timed."""
    folder = build_folder(root, setup)
    # The disassembly check alone: it reads the two programs this build
    # made. The build's other codegen checks read the variants, which a
    # setup never builds.
    status, output = process.run_tool(["ctest", "--test-dir", folder, "-R",
                                       "^codegen[.]disassembly$", "--no-tests=error",
                                       "--output-on-failure"])
    if status != 0:
        raise build.BuildFailed("%s: the build's codegen check failed, so it is not the "
                                "style it claims:\n%s" % (setup.name, output[-3000:]))


def prepare(root, setups, say):
    """Builds what `setups` need and writes their wrappers. Returns
    ({(setup name, style): Program}, {setup name: why it was skipped})."""
    programs, skipped, built = {}, {}, set()
    for setup in setups:
        why = setup.missing()
        if why:
            skipped[setup.name] = why
            say("%s: skipped: %s" % (setup.name, why))
            continue
        if setup.preset not in built:
            say("building %s" % setup.preset)
            build_setup(root, setup, say)
            built.add(setup.preset)
        environment = padded(setup.environment, setup.environment_bytes())
        for style, relative in STYLES.items():
            binary = os.path.join(build_folder(root, setup), relative)
            wrapper = os.path.join(root, "build", "setups", setup.name.replace(" ", "-"),
                                   os.path.basename(relative))
            write_wrapper(wrapper, binary, environment, setup.launcher)
            programs[setup.name, style] = Program(wrapper, binary, environment,
                                                  setup.uncountable, setup.launcher)
    # The calibration: the default's class program against a byte-for-byte
    # copy of it, through a wrapper of its own.
    if (DEFAULT.name, "class") in programs:
        original = programs[DEFAULT.name, "class"]
        copy = os.path.join(root, "build", "setups", "calibration", "classheap_bench.copy")
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        files.copy(original.binary, copy)
        wrapper = os.path.join(os.path.dirname(copy), "classheap_bench")
        write_wrapper(wrapper, copy, original.environment)
        programs["calibration", "class"] = Program(wrapper, copy, original.environment)
    return programs, skipped


def plan(available: List[str]):
    """[(step, A key, B key, is calibration)] for the setups in `available`,
    the default first among them, each once."""
    available = list(dict.fromkeys(available))
    pairs = [("calibration: class against its copy", ("default", "class"),
              ("calibration", "class"), True),
             ("node -> class (default)", ("default", "node"), ("default", "class"), False)]
    for name in available:
        if name == DEFAULT.name:
            continue
        pairs += [("%s: node" % name, ("default", "node"), (name, "node"), False),
                  ("%s: class" % name, ("default", "class"), (name, "class"), False),
                  ("node -> class (%s)" % name, (name, "node"), (name, "class"), False)]
    return pairs
