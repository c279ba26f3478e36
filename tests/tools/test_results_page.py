"""docs/results.md is made from the committed results, not copied by hand:
the committed page is exactly what the command makes, and the page follows
a change in a results file."""

import json
import os
import shutil
import tempfile
import unittest

from heapbench import build, results_page


class ResultsPageTest(unittest.TestCase):
    def test_the_committed_page_is_current(self):
        with open(os.path.join(build.ROOT, results_page.PAGE)) as f:
            committed = f.read()
        self.assertEqual(committed, results_page.page(),
                         "docs/results.md is not current: run python3 tools/results_page.py")

    def test_the_page_follows_its_results_file(self):
        source = results_page.newest(build.ROOT, "study")
        with tempfile.TemporaryDirectory() as root:
            folder = os.path.join(root, results_page.RESULTS)
            os.makedirs(folder)
            copy = os.path.join(folder, os.path.basename(source))
            shutil.copy(source, copy)
            before = results_page.page(root)
            self.assertIn("Which style is faster", before)
            with open(copy) as f:
                data = json.load(f)
            data["created"] = "2030-01-01T00:00:00+00:00"
            with open(copy, "w") as f:
                json.dump(data, f)
            after = results_page.page(root)
        self.assertNotEqual(before, after)
        self.assertIn("Study of 2030-01-01", after)


if __name__ == "__main__":
    unittest.main()
