"""The command line of results_page.py: writes docs/results.md,
docs/noise.md and the README's answer from the committed results, or with
--check exits 1 when any is not current (heapbench.pages.results_page).
Either reads the pages' stamp first (heapbench.pages.stamp): where it holds,
the pages are current without being made again."""

import os
import sys

from heapbench.cli import arguments, batch
from heapbench.pages import stamp
from heapbench.pages.results_page import (NOISE_PAGE, noise_page, PAGE, page, README,
                                          README_BEGIN, README_END, readme)
from heapbench.programs import build
from heapbench.records import files


def main(argv=None):
    batch.start()
    parser = arguments.Parser(
        prog="results_page.py", one_line=True,
        description="Writes docs/results.md, docs/noise.md and the README's answer from the "
                    "committed results, or checks that they are current.")
    parser.add_argument("--check", action="store_true",
                        help="write nothing; exit 1 when a page or the README's answer is not "
                             "current")
    parser.add_argument("--root", default=build.ROOT,
                        help="the checkout whose results and page are meant (default: this one)")
    args = parser.parse_args(argv)
    if stamp.holds(args.root, _names(args.root)):
        return 0
    try:
        texts = {PAGE: page(args.root), NOISE_PAGE: noise_page(args.root)}
        answer = readme(args.root)
        if answer is not None:
            texts[README] = answer
    except (OSError, ValueError, KeyError, TypeError) as error:
        # A results file that is not a study's (a runner's, say), or cut short.
        parser.error("cannot read %s" % error)
    if args.check:
        status = 0
        for name, text in texts.items():
            try:
                with open(os.path.join(args.root, name)) as f:
                    current = f.read() == text
            except OSError:
                current = False
            if not current:
                sys.stderr.write("%s is not current: run python3 tools/results_page.py\n"
                                 % name)
                status = 1
        return status
    outputs = {name: os.path.join(args.root, name) for name in [*texts, stamp.STAMP]}
    try:
        with files.Outputs(outputs):
            for name, text in texts.items():
                files.write(os.path.join(args.root, name), text)
            # Last: a stamp vouches only for pages already written.
            files.write(outputs[stamp.STAMP], stamp.to_json(stamp.make(args.root, texts)))
    except OSError as error:
        sys.stderr.write("results_page.py: not written: %s\n" % error)
        return 2 if isinstance(error, files.OutputError) else 1
    return 0


def _names(root):
    """The pages made from the results: the README's answer where the
    README has one."""
    names = [PAGE, NOISE_PAGE]
    try:
        with open(os.path.join(root, README)) as f:
            text = f.read()
            if README_BEGIN in text and README_END in text:
                names.append(README)
    except OSError:
        pass
    return names
