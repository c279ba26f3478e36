"""The README, every page of docs/ and every README of bench/results/: each link to a file of the checkout
names one that is there, and each link to a section names a heading of
that page, as GitHub makes its anchors."""

import os
import re
import tempfile
import unittest

from support import ROOT

PAGES = ["README.md"] + sorted(os.path.join("docs", name)
                               for name in os.listdir(os.path.join(ROOT, "docs"))
                               if name.endswith(".md")) + sorted(
    os.path.relpath(os.path.join(folder, "README.md"), ROOT)
    for folder, _, names in os.walk(os.path.join(ROOT, "bench", "results"))
    if "README.md" in names)
# [text](target) outside code; an image's ![alt](target) alike.
LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```", re.M | re.S)
CODE = re.compile(r"`[^`]*`")


def anchors(text):
    """The anchors GitHub gives the headings of a page: lower case, spaces
    to dashes, every other character but letters, digits, dashes and
    underscores dropped, a repeated one numbered."""
    found, seen = set(), {}
    for heading in re.findall(r"^#+ (.+)$", FENCE.sub("", text), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else "%s-%d" % (slug, count))
    return found


def links(text):
    return LINK.findall(CODE.sub("", FENCE.sub("", text)))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def broken(page, root=ROOT):
    """Each link of `page` (a path from `root`) that names no file or no
    heading, with why."""
    text = read(os.path.join(root, page))
    found = []
    for target in links(text):
        if re.match(r"[a-z]+:", target):
            continue  # another site's: not this checkout's to check
        path, _, anchor = target.partition("#")
        full = os.path.normpath(os.path.join(root, os.path.dirname(page), path)) if path \
            else os.path.join(root, page)
        if not os.path.exists(full):
            found.append("%s: no file %s" % (target, os.path.relpath(full, root)))
        elif anchor and full.endswith(".md") and anchor not in anchors(read(full)):
            found.append("%s: no heading of %s makes #%s" % (target, os.path.relpath(full, root),
                                                              anchor))
    return found


class LinksTest(unittest.TestCase):
    def test_every_link_of_the_pages_names_a_file_and_a_heading_that_are_there(self):
        self.assertIn(os.path.join("docs", "study.md"), PAGES)
        self.assertIn(os.path.join("bench", "results", "README.md"), PAGES)
        for page in PAGES:
            with self.subTest(page):
                self.assertEqual(broken(page), [])

    def test_a_broken_link_is_found(self):
        # The test of the test: a page with a link to no file, and one to no heading.
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "docs"))
            with open(os.path.join(root, "docs", "x.md"), "w") as f:
                f.write("# A page\n[there](x.md#a-page) [gone](none.md) [no such](#nowhere)\n"
                        "`[in code](none.md)`\n")
            found = broken(os.path.join("docs", "x.md"), root)
        self.assertEqual(len(found), 2, found)
        self.assertIn("no file docs/none.md", found[0])
        self.assertIn("#nowhere", found[1])

    def test_anchors_as_github_makes_them(self):
        cases = [("## How far to trust it", "how-far-to-trust-it"),
                 ("## Three boots, the boot as a block", "three-boots-the-boot-as-a-block"),
                 ("## Clang's -O2 and -O3", "clangs--o2-and--o3"),
                 ("## `compare.py` run", "comparepy-run")]
        for heading, anchor in cases:
            with self.subTest(heading):
                self.assertIn(anchor, anchors(heading + "\n"))


if __name__ == "__main__":
    unittest.main()
