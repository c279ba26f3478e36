"""Building the two programs on a machine that lacks a tool: a build that
still works where it can, else one line naming what to install, never a
traceback."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from heapbench import build
from support import run_compare

SYSTEM_BIN = ("/usr/local/bin", "/usr/bin", "/bin")


def path_without(folder, *tools):
    """A folder of links to every program of the system folders but `tools`."""
    for system in SYSTEM_BIN:
        if not os.path.isdir(system):
            continue
        for name in os.listdir(system):
            link = os.path.join(folder, name)
            if name not in tools and not os.path.lexists(link):
                os.symlink(os.path.join(system, name), link)
    return folder


class MissingToolTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)

    def test_a_missing_tool_is_named_with_its_package(self):
        cases = [
            ("no cmake", ("cmake",), "cmake is not installed (Debian: apt-get install cmake)"),
            ("no compiler", ("c++", "g++", "clang++"),
             "no C++ compiler is installed (Debian: apt-get install g++)"),
        ]
        for name, removed, message in cases:
            with self.subTest(name):
                folder = os.path.join(self.temp.name, name.replace(" ", "_"))
                os.mkdir(folder)
                env = {k: v for k, v in os.environ.items() if k != "CXX"}
                env["PATH"] = path_without(folder, *removed)
                result = run_compare("--rounds", "1", env=env)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.strip().splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertIn(message, lines[0])
                self.assertIn("'bash .ci/run' as root", lines[0])

    def test_without_ninja_make_is_chosen_and_without_either_it_says_so(self):
        tools = {"make"}
        self.assertEqual(build.generator(lambda tool: tool in tools), "Unix Makefiles")
        tools.add("ninja")
        self.assertEqual(build.generator(lambda tool: tool in tools), "Ninja")
        with self.assertRaisesRegex(build.MissingTool, "apt-get install ninja-build"):
            build.generator(lambda tool: False)


@unittest.skipUnless(shutil.which("cmake") and shutil.which("make"), "needs cmake and make")
class FallbackBuildTest(unittest.TestCase):
    def test_programs_build_without_ninja_and_without_google_benchmark(self):
        with tempfile.TemporaryDirectory() as temp:
            folder = os.path.join(temp, "bin")
            os.mkdir(folder)
            saved = os.environ["PATH"]
            os.environ["PATH"] = path_without(folder, "ninja")
            try:
                programs, log = build.release_programs(
                    build_dir=os.path.join(temp, "build"),
                    configure_options=["-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE"])
            finally:
                os.environ["PATH"] = saved
            self.assertIn("Google Benchmark not found (Debian: apt-get install libbenchmark-dev)"
                          ": the scaling benchmark is skipped", log)
            with open(os.path.join(temp, "build", "CMakeCache.txt")) as f:
                self.assertIn("CMAKE_GENERATOR:INTERNAL=Unix Makefiles", f.read())
            for program in programs:
                with self.subTest(os.path.basename(program)):
                    result = subprocess.run([program], capture_output=True, text=True,
                                            timeout=120)
                    self.assertEqual(result.returncode, 0)
                    self.assertTrue(result.stdout.startswith("Insert: "), result.stdout)
            # A folder configured before still gets what the next build asks
            # for: the flags reach the compile commands, the generator stays.
            os.environ["PATH"] = path_without(folder, "ninja")
            try:
                build.release_programs(
                    build_dir=os.path.join(temp, "build"),
                    configure_options=["-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE",
                                       "-DCMAKE_CXX_FLAGS_RELEASE=-O1 -DNDEBUG"])
            finally:
                os.environ["PATH"] = saved
            with open(os.path.join(temp, "build", "compile_commands.json")) as f:
                commands = json.load(f)
            flags = [c["command"] for c in commands if c["file"].endswith("nodeheap_bench.cpp")]
            self.assertEqual(len(flags), 1)
            self.assertIn("-O1 -DNDEBUG", flags[0])


if __name__ == "__main__":
    unittest.main()
