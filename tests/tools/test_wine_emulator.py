"""The Wine wrapper of the cross build: a program Wine never started is told
apart from a failing test. A stand-in `wine` on PATH plays each part."""

import os
import subprocess
import tempfile
import unittest

WRAPPER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                       "wine_emulator.sh")


class WineEmulatorTest(unittest.TestCase):
    # (name, what the stand-in wine does, exit status wanted, in stdout, in stderr)
    CASES = [
        ("passes", "echo '[  PASSED  ] 1 test.'; exit 0", 0, "PASSED", ""),
        ("a test fails", "echo '[  FAILED  ] 1 test'; exit 1", 1, "FAILED", ""),
        ("a program fails with a message", "echo 'terminate called' >&2; exit 3", 3, "",
         "terminate called"),
        ("Wine never started it", "exit 1", 125, "", "Wine did not start it"),
        ("a DLL missing, silently", "exit 53", 125, "", "exited with status 53 without writing"),
    ]

    def test_outcomes(self):
        with tempfile.TemporaryDirectory() as folder:
            wine = os.path.join(folder, "wine")
            for name, body, status, out, err in self.CASES:
                with self.subTest(name):
                    with open(wine, "w") as f:
                        f.write("#!/bin/sh\n%s\n" % body)
                    os.chmod(wine, 0o755)
                    env = dict(os.environ, PATH=folder + os.pathsep + os.environ["PATH"])
                    result = subprocess.run(["sh", WRAPPER, "tests.exe", "--gtest_list_tests"],
                                            capture_output=True, text=True, env=env, timeout=30)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertIn(out, result.stdout)
                    self.assertIn(err, result.stderr)


if __name__ == "__main__":
    unittest.main()
