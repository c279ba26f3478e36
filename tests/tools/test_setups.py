"""The second axis's setups: each wrapper runs its binary with the setup's
environment, padded so that every setup starts with the same environment
size (a launch setup with its own size, or without address-space
randomisation), and a setup whose library is missing is skipped with a
line."""

import os
import subprocess
import tempfile
import unittest

from heapbench.measure import counts
from heapbench.study import setups


ALL_SETUPS = setups.SETUPS + setups.LAUNCH_SETUPS
# personality(2)'s flag for no address-space randomisation (linux/personality.h).
ADDR_NO_RANDOMIZE = 0x0040000


def written(folder, binary, environment, name="program", setup=setups.DEFAULT):
    path = os.path.join(folder, name)
    setups.write_wrapper(path, binary, setups.padded(environment, setup.environment_bytes()),
                         setup.launcher)
    return path


class WrapperTest(unittest.TestCase):
    def test_every_setup_pads_its_environment_to_its_size(self):
        for setup in ALL_SETUPS:
            with self.subTest(setup.name):
                environment = setups.padded(setup.environment, setup.environment_bytes())
                size = sum(len(k) + 1 + len(v) for k, v in environment.items())
                self.assertEqual(size, setups.ENVIRONMENT_BYTES
                                 if setup in setups.SETUPS else setup.environment_bytes())
                self.assertEqual(dict(setup.environment),
                                 {k: v for k, v in environment.items()
                                  if k != setups.PADDING_VARIABLE})

    def test_the_program_sees_the_setups_variables_and_its_arguments(self):
        with tempfile.TemporaryDirectory() as folder:
            # A binary path a shell would split or expand, unquoted.
            odd = os.path.join(folder, "it's a $HOME dir")
            os.makedirs(odd)
            binary = os.path.join(odd, "show env")
            with open(binary, "w") as f:
                f.write('#!/bin/sh\necho "args: $*"\necho "tunables: $GLIBC_TUNABLES"\n'
                        'echo "padding: ${#HEAP_SETUP_PADDING}"\n')
            os.chmod(binary, 0o755)
            wrapper = written(folder, binary, (("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"),))
            out = subprocess.run([wrapper, "one", "two"], stdout=subprocess.PIPE, text=True,
                                 check=True).stdout
        self.assertIn("args: one two", out)
        self.assertIn("tunables: glibc.malloc.hugetlb=1", out)
        room = setups.ENVIRONMENT_BYTES - len("GLIBC_TUNABLES=glibc.malloc.hugetlb=1") - \
            len(setups.PADDING_VARIABLE) - 1
        self.assertIn("padding: %d" % room, out)

    def test_the_callers_environment_reaches_no_setup(self):
        caller = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.hugetlb=2",
                      LD_PRELOAD="", HEAP_CALLER="1")
        for setup in ALL_SETUPS:
            with self.subTest(setup.name), tempfile.TemporaryDirectory() as folder:
                if setup.missing():
                    self.skipTest(setup.missing())
                # env itself as the program: it prints the environment it got.
                wrapper = written(folder, setups.ENV, setup.environment, setup=setup)
                out = subprocess.run([wrapper], stdout=subprocess.PIPE, text=True, env=caller,
                                     check=True).stdout
                seen = dict(line.split("=", 1) for line in out.splitlines())
                own = setups.padded(setup.environment, setup.environment_bytes())
                # A preloaded library may set variables of its own as it loads
                # (tcmalloc sets GLIBCXX_FORCE_NEW); none of the caller's come.
                self.assertEqual({name: seen.get(name) for name in own}, own)
                for name in caller:
                    if name not in own:
                        self.assertNotIn(name, seen)

    def test_a_preloaded_allocator_is_mapped_into_the_program(self):
        for setup in setups.SETUPS:
            if not setup.library:
                continue
            with self.subTest(setup.name):
                if setup.missing():
                    self.skipTest(setup.missing())
                with tempfile.TemporaryDirectory() as folder:
                    wrapper = written(folder, "/bin/cat", setup.environment)
                    maps = subprocess.run([wrapper, "/proc/self/maps"], stdout=subprocess.PIPE,
                                          text=True, check=True).stdout
                self.assertIn(os.path.realpath(setup.library), maps)

    def test_a_launch_setup_turns_off_randomisation_for_its_program_alone(self):
        # /proc/self/personality is the running program's: the binary the
        # wrapper runs at the end, after env and setarch.
        cases = [(setup, not setup.launcher) for setup in (setups.DEFAULT,) +
                 tuple(setups.LAUNCH_SETUPS)]
        for setup, randomised in cases:
            with self.subTest(setup.name), tempfile.TemporaryDirectory() as folder:
                if setup.missing():
                    self.skipTest(setup.missing())
                wrapper = written(folder, "/bin/cat", (), setup=setup)
                out = subprocess.run([wrapper, "/proc/self/personality"],
                                     stdout=subprocess.PIPE, text=True, check=True).stdout
                self.assertEqual(not int(out, 16) & ADDR_NO_RANDOMIZE, randomised)

    def test_the_launch_setups_cover_the_padding_with_and_without_randomisation(self):
        grid = {(bool(setup.launcher), setup.extra_environment)
                for setup in setups.LAUNCH_SETUPS}
        sizes = [step * setups.PADDING_STEP for step in range(setups.PADDING_STEPS + 1)]
        self.assertEqual(grid, {(False, size) for size in sizes[1:]}
                         | {(True, size) for size in sizes})
        # Every place within a cache line, none twice.
        self.assertEqual(sorted(size % 64 for size in sizes[1:]), [0, 16, 32, 48])
        self.assertEqual(set(setups.AXIS_SETUPS) & {s.name for s in setups.LAUNCH_SETUPS},
                         set())

    def test_a_missing_library_is_a_skip_with_its_package(self):
        setup = setups.Setup("nothing", "no allocator", "gcc-o3",
                             (("LD_PRELOAD", "/nonexistent/libnone.so"),),
                             "/nonexistent/libnone.so", "libnone1")
        why = setup.missing()
        self.assertIn("/nonexistent/libnone.so is missing", why)
        self.assertIn("apt-get install libnone1", why)
        with tempfile.TemporaryDirectory() as folder:
            programs, skipped = setups.prepare(folder, [setup], lambda _: None)
            self.assertEqual(os.listdir(folder), [])  # nothing built, nothing written
        self.assertEqual((programs, skipped), ({}, {"nothing": why}))


class PlanTest(unittest.TestCase):
    def test_each_setup_is_read_against_the_default_and_for_the_style(self):
        names = [setup.name for setup in setups.SETUPS]
        plan = setups.plan(names)
        self.assertEqual(len(plan), 2 + 3 * (len(names) - 1))
        self.assertTrue(plan[0][3])  # the calibration first
        self.assertEqual(sum(1 for pair in plan if pair[3]), 1)
        for name in names[1:]:
            steps = {step: (a, b) for step, a, b, _ in plan}
            self.assertEqual(steps["%s: node" % name], (("default", "node"), (name, "node")))
            self.assertEqual(steps["%s: class" % name], (("default", "class"), (name, "class")))
            self.assertEqual(steps["node -> class (%s)" % name], ((name, "node"), (name, "class")))


class CountingEnvironmentTest(unittest.TestCase):
    def test_a_setups_preload_follows_the_fixed_clock(self):
        cases = [
            (None, "/clock.so"),
            ({"GLIBC_TUNABLES": "glibc.malloc.hugetlb=1"}, "/clock.so"),
            ({"LD_PRELOAD": "/lib/libmimalloc.so.2"}, "/clock.so:/lib/libmimalloc.so.2"),
        ]
        for extra, preload in cases:
            with self.subTest(extra=extra):
                environment = counts.fixed_environment("/clock.so", extra)
                self.assertEqual(environment["LD_PRELOAD"], preload)
                self.assertEqual(environment["PATH"], counts.FIXED_PATH)
                for name, value in (extra or {}).items():
                    if name != "LD_PRELOAD":
                        self.assertEqual(environment[name], value)


if __name__ == "__main__":
    unittest.main()
