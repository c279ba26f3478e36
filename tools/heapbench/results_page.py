"""docs/results.md, made from the committed results and nothing else: the
newest study of each axis, its table computed again from its runs, its
figures, and the runner's measured error, each with the command that made
it. A test checks that the committed page is what this makes, so that no
figure on it is copied by hand.

    python3 tools/results_page.py          write docs/results.md
    python3 tools/results_page.py --check  exit 1 when it is not current
"""

import glob
import os
import sys

from heapbench import arguments, build, files, study, study_report

RESULTS = os.path.join("bench", "results")
PAGE = os.path.join("docs", "results.md")
COMMANDS = {
    "study": "python3 tools/study.py",
    "setups": "python3 tools/study.py --axis setup",
    "runner-aa": "python3 tools/runner_error.py machine",
    "runner-simulation": "python3 tools/runner_error.py simulate",
    "corunning": "python3 tools/runner_error.py corun",
}
TITLES = {
    "study": "Which style is faster, and why: the style axis",
    "setups": "What matters besides the style: the setup axis",
    "runner-aa": "The runner's error on this machine: identical programs",
    "runner-simulation": "The runner's error on simulated noise",
    "corunning": "What runs beside a comparison: the ratio alone and with every CPU measuring",
}


# Kinds whose every committed file is shown, each in a section: each
# measures programs of its own.
EVERY_FILE = ("corunning",)


def committed(root, kind):
    """The committed files of a kind, oldest first (by the date in their names)."""
    return sorted(glob.glob(os.path.join(root, RESULTS, "%s-2*.json" % kind)))


def newest(root, kind):
    """The newest committed file of a kind (by the date in its name), or None."""
    found = committed(root, kind)
    return found[-1] if found else None


def study_section(root, path, kind):
    try:
        with open(path) as f:
            result = study.from_json(f.read())
    except (OSError, ValueError) as error:
        raise ValueError("%s: %s" % (os.path.relpath(path, root), error)) from None
    if result.schema == study.SCHEMA:
        study.correct(result)
    stem = os.path.relpath(path, root)[:-len(".json")]
    out = ["## %s" % TITLES[kind], "",
           "`%s`, written to `%s.json` (its table and figures again: "
           "`python3 tools/study.py --report %s.json`)." % (COMMANDS[kind], stem, stem), ""]
    for figure, words in (("-headline.png", "the headline figure"), (".png", "every pair")):
        if os.path.exists(os.path.join(root, stem + figure)):
            out += ["![%s](../%s%s)" % (words, stem, figure), ""]
    out.append(study_report.markdown(result))
    return out


def text_section(root, path, kind):
    markdown = path[:-len(".json")] + ".md"
    if not os.path.exists(markdown):
        return []
    with open(markdown) as f:
        text = f.read()
    return ["## %s" % TITLES[kind], "",
            "`%s`, written to `%s` and its `.md`." % (COMMANDS[kind], os.path.relpath(path, root)),
            "", text]


def page(root=build.ROOT):
    out = ["# Results", "",
           "Made by `python3 tools/results_page.py` from the newest committed results in "
           "`bench/results/`; do not edit by hand. Back to the [README](../README.md); how the "
           "study works: [study.md](study.md).", ""]
    for kind in ("study", "setups"):
        path = newest(root, kind)
        if path:
            out += study_section(root, path, kind)
    for kind in ("runner-aa", "runner-simulation", "corunning"):
        for path in committed(root, kind) if kind in EVERY_FILE else [newest(root, kind)]:
            if path:
                out += text_section(root, path, kind)
    return "\n".join(out).rstrip("\n") + "\n"


def main(argv=None):
    parser = arguments.Parser(prog="results_page.py", one_line=True,
                              description=__doc__.split("\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="write nothing; exit 1 when docs/results.md is not current")
    parser.add_argument("--root", default=build.ROOT,
                        help="the checkout whose results and page are meant (default: this one)")
    args = parser.parse_args(argv)
    try:
        text = page(args.root)
    except (OSError, ValueError) as error:
        # A results file that is not a study's (a runner's, say), or cut short.
        parser.error("cannot read %s" % error)
    target = os.path.join(args.root, PAGE)
    if args.check:
        try:
            with open(target) as f:
                current = f.read() == text
        except OSError:
            current = False
        if not current:
            sys.stderr.write("%s is not current: run python3 tools/results_page.py\n" % PAGE)
            return 1
        return 0
    try:
        with files.Outputs({"the page": target}):
            files.write(target, text)
    except OSError as error:
        sys.stderr.write("results_page.py: %s not written: %s\n" % (PAGE, error))
        return 2 if isinstance(error, files.OutputError) else 1
    return 0
