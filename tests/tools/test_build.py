"""Building the two programs on a machine that lacks a tool: a build that
still works where it can, else one line naming what to install, never a
traceback."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from heapbench.programs import build, presets, provenance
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


def write_cache(folder, entries):
    with open(os.path.join(folder, "CMakeCache.txt"), "w") as f:
        f.write("# This is the CMakeCache file.\n")
        for key, value in entries.items():
            f.write("//%s's help\n%s:STRING=%s\n\n" % (key, key, value))


class PresetTest(unittest.TestCase):
    def test_a_variable_two_parents_set_is_the_first_parents(self):
        # CMake's rule: of the presets inherited from, the first wins, and a
        # preset's own value beats every inherited one.
        listed = [
            {"name": "one", "hidden": True, "cacheVariables": {"X": "one", "Y": "one"}},
            {"name": "two", "hidden": True, "inherits": "deep",
             "cacheVariables": {"X": "two", "Z": "two"}},
            {"name": "deep", "hidden": True, "cacheVariables": {"W": "deep", "Z": "deep"}},
            {"name": "both", "inherits": ["one", "two"]},
            {"name": "other-order", "inherits": ["two", "one"]},
            {"name": "own", "inherits": ["one", "two"], "cacheVariables": {"X": "own"}},
            {"name": "typed", "inherits": "one",
             "cacheVariables": {"Y": {"type": "BOOL", "value": "ON"}}},
        ]
        cases = [
            ("both", {"X": "one", "Y": "one", "Z": "two", "W": "deep"}),
            ("other-order", {"X": "two", "Y": "one", "Z": "two", "W": "deep"}),
            ("own", {"X": "own", "Y": "one", "Z": "two", "W": "deep"}),
            ("typed", {"X": "one", "Y": "ON"}),
        ]
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "CMakePresets.json"), "w") as f:
                json.dump({"version": 6, "configurePresets": listed}, f)
            for name, meant in cases:
                with self.subTest(name):
                    self.assertEqual(presets.meant(name, root=root), meant)
            self.assertEqual(presets.meant("both", ["-DX:STRING=cli", "-DV=1", "-G"], root),
                             {"X": "cli", "Y": "one", "Z": "two", "W": "deep", "V": "1"})


class BuildRecordTest(unittest.TestCase):
    MEANT = {"CMAKE_CXX_COMPILER": "g++", "CMAKE_CXX_FLAGS_RELEASE": "-O3 -DNDEBUG",
             "HEAP_BRANCH_PIN": "ON", "CMAKE_CXX_FLAGS": ""}

    def test_a_folder_whose_cache_says_otherwise_is_refused(self):
        if shutil.which("g++") is None:
            self.skipTest("no g++ to name as the compiler")
        good = {"CMAKE_CXX_COMPILER": shutil.which("g++"),
                "CMAKE_CXX_FLAGS_RELEASE": "-O3 -DNDEBUG", "HEAP_BRANCH_PIN": "TRUE",
                "CMAKE_CXX_FLAGS": ""}
        cases = [
            ("as its preset means", {}, None),
            ("the pin turned off by hand", {"HEAP_BRANCH_PIN": "OFF"}, "HEAP_BRANCH_PIN=OFF"),
            ("flags added by hand", {"CMAKE_CXX_FLAGS": "-fno-inline"},
             "CMAKE_CXX_FLAGS=-fno-inline"),
            ("another compiler", {"CMAKE_CXX_COMPILER": "/usr/bin/clang++"},
             "CMAKE_CXX_COMPILER=/usr/bin/clang++"),
            ("another level", {"CMAKE_CXX_FLAGS_RELEASE": "-O2 -DNDEBUG"}, "-O2"),
        ]
        for name, changes, refused in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                write_cache(folder, dict(good, **changes))
                if refused is None:
                    provenance.check_cache(folder, self.MEANT)
                    continue
                with self.assertRaises(provenance.NotAsMeant) as raised:
                    provenance.record(folder, {}, self.MEANT)
                self.assertIn(refused, str(raised.exception))
        with tempfile.TemporaryDirectory() as folder:
            with self.assertRaises(provenance.NotAsMeant) as raised:
                provenance.check_cache(folder, self.MEANT)  # no cache at all
            self.assertIn("CMAKE_CXX_COMPILER=(nothing)", str(raised.exception))

    def test_configuring_a_folder_set_up_by_hand_gives_it_its_preset(self):
        if shutil.which("cmake") is None or shutil.which("g++") is None:
            self.skipTest("cmake or g++ is missing")
        with tempfile.TemporaryDirectory() as folder:
            configured = subprocess.run(
                ["cmake", "--preset", "gcc-o3", "-S", build.ROOT, "-B", folder,
                 "-DHEAP_BRANCH_PIN=OFF", "-DCMAKE_CXX_FLAGS=-fno-inline"],
                capture_output=True, text=True)
            self.assertEqual(configured.returncode, 0, configured.stderr)
            meant = presets.meant("gcc-o3")
            with self.assertRaises(provenance.NotAsMeant):
                provenance.check_cache(folder, meant)
            build.preset_targets("gcc-o3", ["harness"], build_dir=folder)
            provenance.check_cache(folder, meant)
            cache = build.cache(folder)
            self.assertEqual((cache["HEAP_BRANCH_PIN"], cache["CMAKE_CXX_FLAGS"]), ("ON", ""))

    def test_a_folder_of_another_compiler_gets_its_preset_s_flags(self):
        # CMake starts the cache anew when the compiler changes, and that first
        # configure drops the preset's variables (-O2 back to the default -O3).
        if not all(shutil.which(tool) for tool in ("cmake", "g++", "clang++")):
            self.skipTest("cmake, g++ or clang++ is missing")
        with tempfile.TemporaryDirectory() as folder:
            build.preset_targets("gcc-o2", ["harness"], build_dir=folder,
                                 configure_options=["-DCMAKE_CXX_COMPILER=clang++"])
            self.assertIn("clang++", build.cache(folder)["CMAKE_CXX_COMPILER"])
            build.preset_targets("gcc-o2", ["harness"], build_dir=folder)
            provenance.check_cache(folder, presets.meant("gcc-o2"))
            self.assertEqual(build.cache(folder)["CMAKE_CXX_FLAGS_RELEASE"], "-O2 -DNDEBUG")


if __name__ == "__main__":
    unittest.main()
