"""The README, every page of docs/ and every README of bench/results/: each
link to a file of the checkout names one that is there, and each link to a
section names a heading of that page, as GitHub makes its anchors; and each
figure typed on a page is in a committed result."""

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


# A measured figure typed into a page: three decimals or more, or a
# percentage to two. It is copied from a committed result, so it must be
# there as written; an example of output (in `code`) is not one.
FIGURE = re.compile(r"(?<![\w.])\d+\.\d{3,}(?![\w.])|(?<![\w.])\d+\.\d{2}%")
# Pages the results make, checked against them by their own test, and the
# blocks of the README they make.
MADE = (os.path.join("docs", "results.md"), os.path.join("docs", "noise.md"))
MADE_BLOCK = re.compile(r"<!-- The (answer|compilers).*?<!-- End of the \1", re.S)
# Where a figure comes from: what the tools wrote beside the results.
RESULT_TEXT = (".md", ".txt", ".tsv", ".log")


def results_text(root):
    found = []
    for folder, _, names in os.walk(os.path.join(root, "bench", "results")):
        for name in names:
            if name.endswith(RESULT_TEXT) and name != "README.md":
                with open(os.path.join(folder, name), errors="replace") as f:
                    found.append(f.read())
    for page in MADE:
        with open(os.path.join(root, page)) as f:
            found.append(f.read())
    return "\n".join(found)


def typed_figures(text):
    """The figures of a page's own text: not in a block the results make,
    a code span or a fence."""
    text = CODE.sub("", FENCE.sub("", MADE_BLOCK.sub("", text)))
    return FIGURE.findall(text)


class FiguresTest(unittest.TestCase):
    def test_every_figure_typed_in_a_page_is_in_a_committed_result(self):
        held = results_text(ROOT)
        checked = 0
        for page in ["README.md"] + [p for p in PAGES if p.startswith("docs") and p not in MADE]:
            with self.subTest(page), open(os.path.join(ROOT, page)) as f:
                figures = typed_figures(f.read())
                checked += len(figures)
                self.assertEqual([figure for figure in figures if figure not in held], [],
                                 "typed in %s, held by no file of bench/results" % page)
        self.assertGreater(checked, 100)

    def test_what_counts_as_a_typed_figure(self):
        cases = [("1.558 [1.532, 1.584]", ["1.558", "1.532", "1.584"]),
                 ("at 99.06% to 99.97%", ["99.06%", "99.97%"]),
                 ("about 1.5 times, 3.4% slower, 15 cores", []),
                 ("prints `Insert: 0.0828904`", []),
                 ("<!-- The answer's table -->\n0.917\n<!-- End of the answer's table -->", []),
                 ("version 1.10.1 and 2027-01-04", [])]
        for text, figures in cases:
            with self.subTest(text):
                self.assertEqual(typed_figures(text), figures)


def front_page_faults(readme, guide):
    """What keeps the README (`readme`, its text) from being a front page
    and docs/study.md (`guide`) from being a guide: a newcomer finds the
    two commands in the first 40 lines, and neither page grows into a
    record of every experiment."""
    lines = readme.splitlines()
    faults = []
    for command in ("python3 tools/compare.py", "bash .ci/run"):
        at = [i for i, line in enumerate(lines, 1) if line.startswith(command)]
        if not at or at[0] > 40:
            faults.append("%s: line %s of the README, not within its first 40"
                          % (command, at[0] if at else "none"))
    if len(lines) > 120:
        faults.append("the README has %d lines, more than 120" % len(lines))
    if len(guide.splitlines()) > 300:
        faults.append("docs/study.md has %d lines, more than 300" % len(guide.splitlines()))
    return faults


class FrontPageTest(unittest.TestCase):
    def test_the_readme_is_a_front_page_and_the_guide_a_guide(self):
        with open(os.path.join(ROOT, "README.md")) as f, \
                open(os.path.join(ROOT, "docs", "study.md")) as g:
            self.assertEqual(front_page_faults(f.read(), g.read()), [])

    def test_what_it_finds(self):
        top = "# Heaps\n" + "text\n" * 30 + "python3 tools/compare.py\nbash .ci/run\n"
        cases = [("as it should be", top, []),
                 ("the commands pushed down", "text\n" * 10 + top, ["compare.py", ".ci/run"]),
                 ("one command missing", top.replace("bash .ci/run\n", ""), [".ci/run"]),
                 ("too long", top + "more\n" * 88, ["121 lines"])]
        for why, readme, expected in cases:
            with self.subTest(why):
                found = front_page_faults(readme, "guide\n")
                self.assertEqual(len(found), len(expected), found)
                for fault, part in zip(found, expected):
                    self.assertIn(part, fault)
        self.assertIn("301 lines", front_page_faults(top, "x\n" * 301)[0])


if __name__ == "__main__":
    unittest.main()
