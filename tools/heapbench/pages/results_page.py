"""docs/results.md and docs/noise.md, made from the committed results and
nothing else: the newest study of each axis, its table computed again from
its runs, its figures, and the runner's measured error, each with the
command that made it; and where a round's spread comes from
(heapbench.accuracy.noise). A test checks that the committed pages are what this
makes, so that no figure on them is copied by hand.

    python3 tools/results_page.py          write docs/results.md and docs/noise.md
    python3 tools/results_page.py --check  exit 1 when either is not current
"""

import glob
import math
import os
import re
import statistics

from heapbench.accuracy import launch, noise, page_cache, runner_error
from heapbench.output import export, render, tables
from heapbench.programs import build, presets
from heapbench.records.vocabulary import Verdict
from heapbench.study import (codegen_facts, correction, design, report as study_report,
                             results_file, setups)

RESULTS = os.path.join("bench", "results")
PAGE = os.path.join("docs", "results.md")
NOISE_PAGE = os.path.join("docs", "noise.md")
COMMANDS = {
    "study": "python3 tools/study.py",
    "setups": "python3 tools/study.py --axis setup",
    "runner-aa": "python3 tools/runner_error.py machine",
    "runner-simulation": "python3 tools/runner_error.py simulate",
    "corunning": "python3 tools/runner_error.py corun",
    "compilers": "python3 tools/study.py --settings",
    "launch": "python3 tools/study.py --axis setup --no-counts --setups",
}
TITLES = {
    "study": "Which style is faster, and why: the style axis",
    "setups": "What matters besides the style: the setup axis",
    "runner-aa": "The runner's error on this machine: identical programs",
    "runner-simulation": "The runner's error on simulated noise",
    "corunning": "What runs beside a comparison: the ratio alone and with every CPU measuring",
    "compilers": "Every compiler: the style axis under the other versions",
}


# Kinds whose every committed file is shown, each in a section: each
# measures programs of its own.
EVERY_FILE = ("corunning",)


# What names a study run while the setup axis ran beside it.
UNDER_LOAD = "-under-load"


def _under_load(path):
    return results_file.stem_of(path).endswith(UNDER_LOAD)


def committed(root, kind):
    """The committed files of a kind, oldest first (by the date in their
    names): a study's file is named by its kind (design.file_kind)."""
    return sorted(path for suffix in results_file.SUFFIXES
                  for path in glob.glob(os.path.join(root, RESULTS, "%s-2*%s" % (kind, suffix))))


def newest(root, kind):
    """The newest committed file of a kind (by the date in its name), or None."""
    found = committed(root, kind)
    return found[-1] if found else None


def _date(path):
    """The date in a committed file's name: what orders the committed runs."""
    found = re.search(r"-(\d{4}-\d{2}-\d{2})", os.path.basename(path))
    return found.group(1) if found else ""


def whole_studies(root, kind):
    """[(path, study)] of the committed studies of a kind that are their
    whole plan, newest first: never a shard, nor a study that was stopped or
    is still running, whose pairs are only part of the answer. A file that
    is no study at all is an error, named."""
    found = []
    for path in committed(root, kind):
        study = _load_study(root, path)
        if not study.settings.get("shard") and not study.incomplete:
            found.append((path, study))
    # The newest date first; of one date, a merge of runs before the runs,
    # and the later run before the earlier.
    return sorted(found, key=lambda item: (_date(item[0]), bool(item[1].settings.get("inputs")),
                                           item[1].created), reverse=True)


def answer(root, kind):
    """(path, study) of the newest whole committed study of a kind, a merge
    of that day's runs before any one of them, or (None, None)."""
    return _answer_of(whole_studies(root, kind))


def newest_run(root, kind):
    """(path, study) of the newest whole study of a kind that is one run,
    no merge, or (None, None): what the rounds of one run are read from."""
    return _newest_run_of(whole_studies(root, kind))


def _answer_of(studies):
    """The newest merge of runs, or without one the newest study: a run
    newer than the newest merge is compared with it (left_out names it), not
    read in its place, until it is merged."""
    merges = [item for item in studies if item[1].settings.get("inputs")]
    return merges[0] if merges else (studies[0] if studies else (None, None))


def _newest_run_of(studies):
    found = [item for item in studies if not item[1].settings.get("inputs")]
    return found[0] if found else (None, None)


def left_out(studies, path, result):
    """[(path, study)] of the whole runs of the answer's day or later that
    the answer, a merge, is not made of: each one ran after it, or was left
    out."""
    if not result.settings.get("inputs"):
        return []
    made_of = {os.path.basename(item["name"]) for item in result.settings["inputs"]}
    return [(other, study) for other, study in studies
            if _date(other) >= _date(path) and not study.settings.get("inputs")
            and os.path.basename(other) not in made_of]


def study_section(root, path, result, kind, studies=()):
    if result.schema == design.SCHEMA:
        correction.correct(result)
    stem = results_file.stem_of(os.path.relpath(path, root))
    command = COMMANDS[kind]
    if kind == "compilers":
        command += " " + " ".join(result.settings.get("settings", []))
    out = ["## %s" % TITLES[kind], "",
           "`%s`, written to `%s` (its table and figures again: "
           "`python3 tools/study.py --report %s --write`)."
           % (command, os.path.relpath(path, root), os.path.relpath(path, root)), ""]
    missing = left_out(studies, path, result)
    if missing:
        out += ["**Not in this answer**: %s. Merge %s in with `python3 tools/study.py --merge`, "
                "naming the merge's files and %s." % (
                    ", ".join("`%s` (ran at %s, after the merge)" % (os.path.basename(other),
                                                                    study.created)
                              if study.created > result.created else
                              "`%s` (ran at %s, left out of the merge)"
                              % (os.path.basename(other), study.created)
                              for other, study in missing),
                    "them" if len(missing) > 1 else "it",
                    "these" if len(missing) > 1 else "this one"), ""]
    for figure, words in (("-headline.png", "the headline figure"), (".png", "every pair")):
        if os.path.exists(os.path.join(root, stem + figure)):
            out += ["![%s](../%s%s)" % (words, stem, figure), ""]
    out.append(study_report.markdown(result))
    return out


def text_section(root, path, kind):
    markdown = results_file.stem_of(path) + ".md"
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
        studies = whole_studies(root, kind)
        path, result = _answer_of(studies)
        if path:
            out += study_section(root, path, result, kind, studies)
        if kind == "study":
            out += codegen_section(root)
            studies = whole_studies(root, "compilers")
            path, result = _answer_of(studies)
            if path:
                out += study_section(root, path, result, "compilers", studies)
    for kind in ("runner-aa", "runner-simulation", "corunning"):
        for path in committed(root, kind) if kind in EVERY_FILE else [newest(root, kind)]:
            if path:
                out += text_section(root, path, kind)
    return "\n".join(out).rstrip("\n") + "\n"


README = "README.md"
# The README's answer lies between these lines, made from the committed
# answer as the pages are, so that no figure of it is copied by hand.
README_BEGIN = "<!-- The answer's table: made by python3 tools/results_page.py; do not edit -->"
README_END = "<!-- End of the answer's table -->"
SETTING_NAMES = {"gcc-o2": "GCC -O2", "gcc-o3": "GCC -O3", "clang-o2": "Clang -O2",
                 "clang-o3": "Clang -O3"}
ROW_NAMES = {
    design.LADDER[0][0]: "node → class (A node, B class)",
    design.LADDER[1][0]: "1. expand `Insert`/`DeleteMax` (A node, B node with them expanded)",
    design.LADDER[2][0]: "2. class style of `Merge` (A that, B class with `Merge` out of line)",
    design.LADDER[3][0]: "3. levels of `Merge` in the loops (A that, B class)",
    design.CALIBRATION[0]: "calibration (A class, B its copy)",
}


def _answer_cell(pair):
    if pair is None:
        return "-"
    ratio = pair.ratios.get("DeleteMax")
    if ratio is None or not ratio.n:
        return "identical code" if pair.identical else "-"
    if pair.identical and pair.role is not design.Role.CALIBRATION:
        return "identical code"
    median = ("**%.3f**" if ratio.verdict.is_difference else "%.3f") % ratio.median
    return "%s [%.3f, %.3f]" % (median, ratio.low, ratio.high)


def answer_block(root, path, result):
    """The README's answer: the table of node -> class, its three steps and
    the calibration pair under each setting, from the corrected answer, and
    how far its cells are resolved."""
    settings = [name for name in result.settings.get("settings", []) if name in SETTING_NAMES]
    pairs = {(p.setting, p.step): p for p in result.pairs}
    cells = {(setting, step): _answer_cell(pairs.get((setting, step)))
             for step in ROW_NAMES for setting in settings}
    rows = [[ROW_NAMES[step]] + [cells[setting, step] for setting in settings]
            for step in ROW_NAMES]
    timed = [pairs[key] for key, cell in cells.items() if cell not in ("-", "identical code")]
    widths = sorted(design.resolution(pair) for pair in timed)
    calibration = [pairs[setting, design.CALIBRATION[0]] for setting in settings
                   if (setting, design.CALIBRATION[0]) in pairs]
    off = max((abs(pair.ratios["DeleteMax"].median - 1) for pair in calibration
               if pair.ratios.get("DeleteMax")), default=math.nan)
    called = sum(1 for pair in calibration if pair.ratios.get("DeleteMax") and
                 pair.ratios["DeleteMax"].verdict.is_difference)
    lines = [README_BEGIN] + tables.markdown(
        ["DeleteMax, B/A"] + [SETTING_NAMES[name] for name in settings], rows) + [
        "",
        "From `%s` (its table: `%s.md`)." % (os.path.relpath(path, root),
                                             results_file.stem_of(os.path.relpath(path, root))),
        "**Resolution:** %d of the %d timed cells are within ±1%% (half the interval), all "
        "within ±%.2f%%. **Calibration:** the %d calibration pairs are within %.2f%% of 1, %s."
        % (sum(1 for width in widths if width <= design.RESOLUTION), len(widths),
           100 * widths[-1] if widths else math.nan, len(calibration), 100 * off,
           "none called different" if not called else "%d called different" % called),
        README_END]
    return lines


def readme(root):
    """The README with its answer made again from the committed answer, or
    None where the checkout has no README with the answer's lines."""
    try:
        with open(os.path.join(root, README)) as f:
            text = f.read()
    except OSError:
        return None
    if README_BEGIN not in text or README_END not in text:
        return None
    path, result = answer(root, "study")
    if path is None:
        return None
    if result.schema == design.SCHEMA:
        correction.correct(result)
    text = _between(text, README_BEGIN, README_END, answer_block(root, path, result))
    if COMPILERS_BEGIN in text and COMPILERS_END in text:
        block = compilers_block(root, (path, result))
        if block is not None:
            text = _between(text, COMPILERS_BEGIN, COMPILERS_END, block)
    return text


def _between(text, begin, end, lines):
    """`text` with what lies from `begin` to `end` made `lines`."""
    before, rest = text.split(begin, 1)
    return before + "\n".join(lines) + rest.split(end, 1)[1]


def _load_study(root, path):
    try:
        return results_file.read(path)
    except (OSError, ValueError) as error:
        raise ValueError("%s: %s" % (os.path.relpath(path, root), error)) from None


def _read(root, path, reader):
    """What `reader` makes of the committed file at `path`; a file it cannot
    read is an error that names the file."""
    try:
        return reader(export.parse(export.read_text(path)))
    except (OSError, ValueError) as error:
        raise ValueError("%s: %s" % (os.path.relpath(path, root), error)) from None


def _read_facts(root, path):
    """The facts file at `path`, through its own reader (which refuses a
    FIFO without waiting on it); one it cannot read is an error that names
    the file."""
    try:
        return codegen_facts.from_json(export.parse(export.read_text(path)))
    except (OSError, ValueError) as error:
        raise ValueError("%s: %s" % (os.path.relpath(path, root), error)) from None


def _ratio(triple):
    return "%.4f [%.4f, %.4f]" % tuple(triple)


def _number(value, form="%.3f"):
    return "-" if value is None or (isinstance(value, float) and math.isnan(value)) \
        else form % value


def corunning_command(data):
    """The command that made a co-running file, from what it records."""
    # As run from the checkout's root: the recorded paths are absolute.
    programs = [p[p.rindex("/build/") + 1:] if "/build/" in p else p
                for p in data["programs"]]
    # Written under build/, so that the command, tried, replaces no committed file;
    # a count of CPUs, not their numbers, so that it runs on any machine that has as many.
    return ("python3 tools/runner_error.py corun --cpu-count %d --rounds %d --blocks %d "
            "--programs %s --out build/corunning.json"
            % (len(data["cpus"]), data["rounds_per_block"], len(data["blocks"]),
               " ".join(programs)))


def noise_page(root=build.ROOT):
    out = ["# Where the noise comes from", "",
           "Made by `python3 tools/results_page.py` from the committed results in "
           "`bench/results/`; do not edit by hand. Back to the [README](../README.md); "
           "the results: [results.md](results.md). Spread is the median absolute deviation "
           "of the rounds' `DeleteMax` log ratios B/A; each table compares measurements that "
           "differ in one thing.", ""]
    rows = []
    for path in committed(root, "corunning"):
        data = _read(root, path, runner_error.read_corunning)
        row = noise.corunning_row(data)
        rows.append((row, os.path.relpath(path, root), data))
    if rows:
        out += ["## How many comparisons run at once", "",
                "The same pair on one CPU alone and crowded, with a comparison on each of "
                "K - 1 other CPUs at the same time, in alternating blocks "
                "(`runner_error.py corun`). *Shift* is crowded / alone of the measured pair "
                "on its CPU (the Hodges-Lehmann shift, 99.44%); *per hour* the rounds the "
                "machine gives alone and with all K CPUs measuring; *resolution an hour* how "
                "many times narrower an interval an hour of K CPUs gives than an hour of one, "
                "from the spreads and the rounds.", ""]
        rows.sort(key=lambda r: (r[0]["cpus"], r[1]))
        body = []
        for row, name, data in rows:
            body.append(["%d" % row["cpus"], "`%s`" % os.path.basename(name),
                         _number(row["alone spread"]), _number(row["crowded spread"]),
                         _ratio(row["shift"]), _number(row["rounds per hour alone"], "%.0f"),
                         _number(row["rounds per hour crowded"], "%.0f"),
                         _number(row["resolution gain"], "%.1f")])
        out += tables.markdown(["K", "file", "spread alone", "spread crowded",
                                "shift crowded / alone", "per hour alone", "per hour, K CPUs",
                                "resolution an hour"], body)
        out += ["", "Commands, in the order of the table (each on the highest-numbered CPUs it "
                "finds, as many as the run had; `--cpus` names them instead):", ""] + [
            "- `%s`" % corunning_command(data) for _, _, data in rows] + [""]
        by_time = sorted(rows, key=lambda r: r[2]["created"])
        builds = [os.path.basename(os.path.dirname(os.path.dirname(data["programs"][0])))
                  for _, _, data in by_time]
        apart = noise.disjoint([(build_name, row["alone"])
                                for build_name, (row, _, _) in zip(builds, by_time)])
        out += ["## Run after run", "",
                "The same two programs alone on one CPU, in each co-running file, in the order "
                "they were measured. %s" % (
                    "The ratio itself moves from one run to the next by more than its "
                    "interval within a run (%s): what a calibration pair (the same program "
                    "twice) cannot show, and what no single run's interval includes."
                    % "; ".join("%s %s and %s" % pair for pair in apart[:2]) if apart else
                    "Every two runs of one build agree within their intervals."), ""]
        body = [[data["created"][:16].replace("T", " "), "`%s`" % build_name,
                 _ratio(row["alone"])]
                for build_name, (row, _, data) in zip(builds, by_time)]
        out += tables.markdown(["measured (UTC)", "build", "DeleteMax B/A alone, 99.44%"],
                               body) + [""]
    studies = committed(root, "study")
    loaded = [p for p in studies if _under_load(p)]
    stems = {results_file.stem_of(p) for p in loaded}
    alone = [p for p in studies if not _under_load(p)
             and results_file.stem_of(p) + UNDER_LOAD in stems]
    if loaded and alone:
        found = noise.background(_load_study(root, alone[-1]), _load_study(root, loaded[-1]))
        out += ["## The background", "",
                "The calibration pairs (a program against its byte-for-byte copy) of the "
                "study run alone (`%s`) and of the same study run while the setup axis, its "
                "builds and callgrind ran beside it (`%s`)."
                % (os.path.basename(alone[-1]), os.path.basename(loaded[-1])), ""]
        out += tables.markdown(["condition", "rounds", "spread"],
                               [[name, "%d" % n, _number(value)]
                                for name, (n, value) in found.items()]) + [""]
    out += driver_section(root)
    out += free_cpu_section(root)
    launch_studies = whole_studies(root, "launch")
    launched = None
    if launch_studies:
        path, study = _answer_of(launch_studies)
        launched = (path, launch.launches(study))
        out += launch_section(root, study, launched, _runs_of(launch_studies, (path, study)))
    # Read once: each is tens of megabytes, and the sections below share them.
    whole = whole_studies(root, "study")
    newest_study, measured = _newest_run_of(whole)
    if newest_study and not _under_load(newest_study):
        name = os.path.basename(newest_study)
        cpus = noise.by_cpu(measured)
        if cpus:
            out += ["## The CPU", "",
                    "The calibration rounds of `%s` by the CPU they ran on." % name, ""]
            out += tables.markdown(["CPU", "rounds", "spread"],
                                   [["%d" % cpu, "%d" % n, _number(value)]
                                    for cpu, (n, value) in cpus.items()]) + [""]
        shares = noise.explained(measured)
        if shares:
            out += ["## Preemption and page faults", "",
                    "How much of the calibration rounds' squared deviation from their median "
                    "the difference between B's and A's accounted events explains (R² of a "
                    "line), in `%s`." % name, ""]
            out += tables.markdown(["B - A of", "R²"],
                                   [[what, _number(value)] for what, value in shares.items()])
            out += [""]
        times = noise.cpu_time_spread(measured)
        out += ["## Accounted CPU time against reported time", "",
                "The spread of the calibration rounds' log ratio (%d rounds of `%s`) of the "
                "time the programs report (Insert + DeleteMax), of the CPU time the system "
                "accounted to them (user + system), and of their whole wall time."
                % (times["rounds"], name), ""]
        out += tables.markdown(["time", "spread"],
                               [[what, _number(times[key])] for what, key in (
                                   ("reported", "reported"), ("accounted CPU", "accounted"),
                                   ("wall, whole run", "wall"))]) + [""]
        merged_path, merged = _answer_of(whole)
        merged = (merged_path, merged) if merged_path and merged.settings.get("inputs") else None
        if merged:
            correction.correct(merged[1])
        earlier = run_before(whole, newest_study, measured)
        out += levels_section(newest_study, measured, rows, merged, earlier)
        out += causes_section(root, newest_study, measured, merged, earlier,
                              _runs_of(whole, merged), launched)
    return "\n".join(out).rstrip("\n") + "\n"


DRIVER_EXPERIMENTS = "driver-2*"  # folders of bench/driver_experiment.sh
DRIVER_PAIRS = (("gcc-o3", "node -> class"), ("clang-o3", "unpin exchange (node)"))
# What each experiment's two checkouts differ in, and its heading's end.
DRIVER_CHANGES = {
    "driver-2027-01-03": (
        "", "where the study's own work runs while pairs are timed (a study that runs on "
        "every CPU also writes its whole file after every stage; one that runs on CPU 0, the "
        "CPU no pair uses, appends each stage to a journal)"),
    "driver-2027-01-03-fork": (
        ", again", "where each program is forked: on the study's own CPUs, or on the CPU "
        "it is timed on"),
    "driver-2027-01-03-free-cpus": (
        ": two CPUs left free", "how many CPUs they leave to the system: one (CPU 0, 14 "
        "timed) or two (CPUs 0 and 1, 13 timed)"),
}


def _cpus(cpus):
    return ("CPU " if len(cpus) == 1 else "CPUs ") + ", ".join(map(str, cpus))


def driver_section(root):
    """The studies of bench/driver_experiment.sh, each folder's runs in the
    order they ran: how many CPUs were timed, where the study's own work
    ran, whether CPU 0 was busy, and how preempted the timed runs were."""
    out = []
    for folder in sorted(glob.glob(os.path.join(root, RESULTS, DRIVER_EXPERIMENTS))):
        runs = _folder_studies(root, folder)
        if not runs:
            continue
        body = []
        for name, study in runs:
            driver = study.settings.get("driver_cpus")
            body.append(["`%s`" % name, "%d" % len(study.settings.get("cpus") or ()),
                         _cpus(driver) if driver else "every CPU",
                         # Recorded only by the checkout that forked them on their own
                         # CPU (2cfe471), which the second experiment tried.
                         study.settings.get("programs_forked_on") or "the study's CPUs",
                         "busy" if "-busy-" in name else "idle"] + _block_cells(study))
        heading, change = DRIVER_CHANGES.get(os.path.basename(folder),
                                             (": " + os.path.basename(folder), "the instrument"))
        where = os.path.relpath(folder, root)
        out += ["## The study's own work beside its pairs" + heading, "",
                "The same short study, run by two checkouts of the tools that differ in %s; "
                "with CPU 0 idle, or busy with a CPU-bound loop; in the order of the table "
                "(`sh bench/driver_experiment.sh BEFORE AFTER %s`, in `%s/`). *Timed CPUs* "
                "are the pairs timed at once, each on a CPU of its own. *Switches* are the "
                "involuntary context switches each measured run of the timed pairs records; "
                "*over %d* the share of those runs above the quiet level. The ratios are "
                "DeleteMax B/A at the study's corrected level, each from one short run."
                % (change, where, where, noise.QUIET_SWITCHES), ""]
        out += tables.markdown(["run", "timed CPUs", "the study's own CPUs",
                                "programs forked on", "CPU 0"] + BLOCK_HEADINGS, body) + [""]
    return out


def _folder_studies(root, folder):
    """(its folder's name, the study, corrected) of each short study in a
    folder of an experiment's studies, in the order they ran."""
    found = []
    for path in glob.glob(os.path.join(folder, "*", "study-2*" + results_file.SUFFIX)):
        study = _load_study(root, path)
        correction.correct(study)
        found.append((study.created, os.path.basename(os.path.dirname(path)), study))
    return [(name, study) for _, name, study in sorted(found, key=lambda item: item[:2])]


# The columns of a short study in an experiment's table: how preempted its
# timed runs were, and the pairs the free CPU's work moved.
BLOCK_HEADINGS = (["runs", "median switches", "over %d" % noise.QUIET_SWITCHES]
                  + ["%s %s" % key for key in DRIVER_PAIRS])


def _block_cells(study):
    """The cells under BLOCK_HEADINGS of `study`."""
    seen = noise.preemption(study)
    ratios = {(pair.setting, pair.step): pair.ratios.get("DeleteMax") for pair in study.pairs}
    return (["%d" % seen["runs"], _number(seen["median"], "%.0f"),
             _number(None if seen["over quiet"] is None else 100 * seen["over quiet"],
                     "%.0f%%")]
            + [_ratio((r.median, r.low, r.high)) if r else "-"
               for r in (ratios.get(key) for key in DRIVER_PAIRS)])


FREE_CPU_EXPERIMENTS = "idle-busy-2*"  # folders of bench/idle_busy.sh
# How the free CPU's effect reads, busy / idle against 1 ± the margin.
FREE_CPU_VERDICTS = {Verdict.EQUIVALENT: "within ±%g%%" % (100 * noise.FREE_CPU_MARGIN),
                     Verdict.FASTER: "lower when busy",
                     Verdict.SLOWER: "higher when busy", Verdict.INCONCLUSIVE: "not resolved"}


def free_cpu_section(root):
    """The blocks of bench/idle_busy.sh, CPU 0 idle or busy: how preempted
    each block's timed runs were, and each pair's ratio busy against idle."""
    out = []
    for folder in sorted(glob.glob(os.path.join(root, RESULTS, FREE_CPU_EXPERIMENTS))):
        found = [(name, noise.FreeCpu(name.split("-")[0]), study)
                 for name, study in _folder_studies(root, folder)]
        if not found:
            continue
        where = os.path.relpath(folder, root)
        first = found[0][2]
        minutes = _number(first.settings.get("minutes"), "%g")
        body = [["`%s`" % name, "%s" % side] + _block_cells(study) for name, side, study in found]
        effects = noise.free_cpu_effects([(side, study) for _, side, study in found])
        rows = []
        for effect in effects:
            moved, verdict = effect.moved, effect.verdict
            rows.append(["%s %s" % (effect.setting, effect.step)
                         + (" (identical programs)" if effect.calibration else ""),
                         "%d" % len(effect.idle), "%d" % len(effect.busy),
                         _number(math.exp(statistics.fmean(effect.idle)), "%.4f")
                         if effect.idle else "-",
                         _number(math.exp(statistics.fmean(effect.busy)), "%.4f")
                         if effect.busy else "-",
                         _ratio([math.exp(x) for x in (moved.estimate, moved.low, moved.high)])
                         if moved else "-",
                         _number(moved.df if moved else None, "%.1f"),
                         FREE_CPU_VERDICTS[verdict] if verdict else "-"])
        out += ["## Other work on the free CPU", "",
                "The same short study (%s, %s minutes each, counts off) run again and again "
                "by one checkout, with CPU 0 (one of the two CPUs no pair uses, which the "
                "study's own work shares) idle or busy with a CPU-bound loop, in blocks in "
                "the order I B B I, repeated (`sh bench/idle_busy.sh CHECKOUT %s %s %d`, in "
                "`%s/`). *Over %d* is the share of the timed runs' measured runs above the "
                "quiet level of involuntary context switches. The ratios are DeleteMax B/A "
                "at each block's corrected level."
                % (" and ".join(first.settings.get("settings") or ()), minutes, where,
                   minutes, len(found) // 4, where, noise.QUIET_SWITCHES), ""]
        out += tables.markdown(["block", "CPU 0"] + BLOCK_HEADINGS, body) + [""]
        level = effects[0].confidence if effects else 0.95
        out += ["Each pair's DeleteMax ratio with CPU 0 busy against idle: the geometric mean "
                "of its blocks' ratios on each side, and busy / idle with its interval, the "
                "block the unit (Welch's t on the blocks' log ratios, its degrees of freedom "
                "Satterthwaite's). The intervals hold together at 95%%: each is at %s, "
                "Bonferroni's over the %d pairs, a calibration pair among them. *Within "
                "±%g%%* means the interval lies inside. The experiment is for %s, the pairs "
                "the free CPU's work moved before; the others are read beside them."
                % (render.percent(level), len(effects), 100 * noise.FREE_CPU_MARGIN,
                   " and ".join("%s %s" % key for key in DRIVER_PAIRS)), ""]
        out += tables.markdown(["pair", "idle blocks", "busy blocks", "idle", "busy",
                                "busy / idle, %s" % render.percent(level), "df", "CPU 0's work"],
                               rows) + [""]
    return out


def _launch_command(study):
    return "%s %s" % (COMMANDS["launch"], " ".join(
        name for name in study.settings.get("setups", []) if name != setups.DEFAULT.name))


def launch_section(root, study, launched, runs):
    """The style's answer under each launch of the launch study `study`
    (`launched`: its path and launch.launches; a merge of `runs` or one
    run): the default build with more environment, without address-space
    randomisation, or both."""
    path, found = launched
    if not found:
        return []
    runs = sorted(runs, key=lambda item: item[1].created)
    by_run = [{item.name: item.style for item in launch.launches(run)} for _, run in runs]
    body = []
    for item in found:
        body.append(["`%s`" % item.name, "on" if item.randomised else "off (`setarch -R`)",
                     "%d" % item.extra_environment]
                    + [_launch_ratio(summary) for summary in [item.style] + [
                        run.get(item.name) for run in by_run]]
                    + [_launch_ratio(summary) for summary in (item.node, item.klass)])
    merged = ["node -> class, the %d runs" % len(runs)] if runs else ["node -> class"]
    return ["## How the programs are started", "",
            "The default build (GCC 12 -O3) started with more environment than the default "
            "launch's %d bytes (which moves where its stack starts), without address-space "
            "layout randomisation, or both, each against the default launch: the setup axis "
            "(`%s`, %s). The ratios are DeleteMax B/A with their 95%% intervals at the "
            "study's levels, uncorrected; a run's own, beside a merge of runs, have no run "
            "level. In a merge of two runs, each pair's run level is read from its own two "
            "runs drawn toward the pooled one, the more the less its two say."
            % (setups.ENVIRONMENT_BYTES, _launch_command(study), ", ".join(
                "`%s`" % os.path.relpath(p, root) for p in [path] + [p for p, _ in runs])),
            ""] + tables.markdown(["launch", "randomisation", "more environment, bytes"]
                                  + merged + ["node -> class, `%s`" % os.path.basename(p)
                                              for p, _ in runs]
                                  + ["node: this launch / default",
                                     "class: this launch / default"], body) + [""]


def _launch_ratio(summary):
    return _ratio(launch.as_ratio(summary)) if summary else "-"


def launch_rows(launched, level):
    """The causes table's rows of a launch study (`launched`: its path and
    launch.launches): the environment's size with randomisation on and off,
    and randomisation."""
    path, found = launched
    name = "`%s`" % os.path.basename(path)
    rows = []
    for randomised in (True, False):
        spread = launch.by_environment(found, randomised)
        if spread:
            rows.append(["the environment's size (where the stack starts), randomisation %s"
                         % ("on" if randomised else "off"),
                         "node -> class under %d sizes 0-%d bytes beyond the default (%s)"
                         % (spread.launches, max(item.extra_environment for item in found),
                            name),
                         "%.4f, at most %.4f (p %.3f)" % (spread.sd, spread.bound, spread.p),
                         _verdict(spread.p < 0.05, spread.bound, level)])
    every = launch.spread(found)
    if every and every.launches > 2:
        rows.append(["how the program is started, any of these",
                     "node -> class under all %d launches (%s)" % (every.launches, name),
                     "%.4f, at most %.4f (p %.3f)" % (every.sd, every.bound, every.p),
                     _verdict(every.p < 0.05, every.bound, level)])
    shift = launch.randomisation_shift(found)
    if shift:
        rows.append(["address-space layout randomisation",
                     "node -> class with it off (`setarch -R`) against on, at %d environment "
                     "sizes (%s): the mean move of the log ratio %+.4f [%+.4f, %+.4f]"
                     % (shift.sizes, name, shift.estimate, shift.low, shift.high),
                     "%.4f" % abs(shift.estimate),
                     _verdict(not shift.low <= 0 <= shift.high,
                              max(abs(shift.low), abs(shift.high)), level)])
    return rows


def _verdict(found, bound, level):
    """Kept when the candidate's part is found (its interval or test excludes
    none), refuted when its bound lies below the level it would explain."""
    if found:
        return "kept: not 0"
    if bound is not None and bound < level:
        return "refuted: at most %.4f, below %.4f" % (bound, level)
    return "open: at most %s, not below %.4f" % ("-" if bound is None else "%.4f" % bound,
                                                 level)


def _run_level(merged):
    """The DeleteMax run level of a merged study (error_control), or None."""
    if not merged:
        return None
    return (merged[1].error_control or {}).get("between_runs_sd", {}).get("DeleteMax")


def _runs_of(studies, merged):
    """[(path, study)] of the committed runs a merge was made of, in
    `studies` (whole_studies); empty without a merge."""
    if not merged:
        return []
    names = {os.path.basename(item["name"]) for item in merged[1].settings["inputs"]}
    return [(path, study) for path, study in studies if os.path.basename(path) in names]


def causes_section(root, newest_path, newest, merged, earlier, runs_merged, launched=None):
    """Each candidate for the ratio's move between a run's stages and
    between runs, with the one thing that changes it, its figure and
    whether it explains the level it is a candidate for; `merged` and
    `earlier` are (path, study) of the merge of runs and of the run before
    the newest, or None. The stages are those of every run merged into the
    answer (`runs_merged`), each pair of each run a unit of its own, or of
    the newest run alone: the stage level itself moves from run to run (one
    quiet run can show none), so no single run stands for the machine.
    `launched`: (path, launch.launches) of the launch study's answer,
    whose launches are candidates for the run level (what a run's start
    sets)."""
    runs_read = list(runs_merged) or [(newest_path, newest)]
    per_run = [noise.stages_of(study) for _, study in runs_read]
    stages = [pair for pairs in per_run for pair in pairs]
    stage_level = noise.stage_level(stages)
    run_level = _run_level(merged)
    name = os.path.basename(newest_path)
    stages_from = ", ".join("`%s`" % os.path.basename(path) for path, _ in runs_read)
    body = []
    # Every committed run of the experiment, pooled by the program it ran.
    by_program = {}
    for path in committed(root, "page-cache"):
        data = _read(root, path, page_cache.read)
        by_program.setdefault(data["program"], []).append((path, data))
    for program, runs in sorted(by_program.items()):
        found = page_cache.placement([data for _, data in runs])
        if found is None:
            continue
        level = run_level if run_level is not None else stage_level
        body.append(["the page cache's copy of the program (where its code lands in memory)",
                     "%s against its copy, the copies dropped or kept between blocks, at "
                     "random (%s)" % (runner_error.program_name(program), ", ".join(
                         "`%s`" % os.path.basename(path) for path, _ in runs)),
                     "%.4f, at most %.4f (p %.3f)" % (found["sd"], found["bound"], found["p"]),
                     _verdict(found["p"] < 0.05, found["bound"], level)])
    cpus = noise.cpu_component(stages)
    if cpus["pairs"]:
        body.append(["the CPU a stage runs on",
                     "the stages of each of %d pairs grouped by their CPU (%s); the stages "
                     "on one CPU differ by %.4f" % (cpus["pairs"], stages_from, cpus["stage sd"]),
                     "%.4f (p %.3f)" % (cpus["cpu sd"], cpus["p"]),
                     "kept: not 0" if cpus["p"] < 0.05 else
                     "not found: the CPUs agree beyond their stages"])
    speed = noise.speed_slope(stages)
    if speed:
        found = not speed["low"] <= 0 <= speed["high"]
        body.append(["how fast the machine runs in the stage (what else runs on it)",
                     "the stages' mean log time, sd %.3f over %d stages (%s): a slope of "
                     "%.3f [%.3f, %.3f]" % (speed["speed sd"], speed["stages"], stages_from,
                                            speed["slope"], speed["low"], speed["high"]),
                     "%.4f" % speed["explained sd"],
                     "kept: it explains %.4f of the stage level" % speed["explained sd"]
                     if found else
                     _verdict(False, max(abs(speed["low"]), abs(speed["high"])) *
                              speed["speed sd"], stage_level)])
        held = noise.speed_out_of_sample(per_run) if len(per_run) >= 2 else []
        if held:
            before = math.sqrt(statistics.fmean(run["before"] ** 2 for run in held))
            after = math.sqrt(statistics.fmean(run["after"] ** 2 for run in held))
            lower = sum(1 for run in held if run["after"] < run["before"])
            body.append(["the same, as an adjustment out of sample",
                         "each of the %d runs held out in turn, its stages put at its pairs' "
                         "mean speed by the slope of the other runs (%.3f to %.3f): its stage "
                         "level %.4f before, %.4f after (root mean square), lower in %d of %d"
                         % (len(held), min(run["slope"] for run in held),
                            max(run["slope"] for run in held), before, after, lower,
                            len(held)),
                         "%.4f" % math.sqrt(max(0.0, before ** 2 - after ** 2)),
                         "adjusts: lowers the stage level out of sample"
                         if after < before and 2 * lower > len(held) else
                         "does not adjust: the other runs' slope lowers no held-out level"])
        runs = earlier and noise.speed_between_runs(earlier[1], newest, speed["high"])
        if runs and run_level is not None:
            body.append(["how fast the machine runs, from one run to the next",
                         "the %d pairs' mean log time from `%s` to `%s`: %+.3f on average, "
                         "%.3f at most; at the stages' steepest slope (%.3f), while their mean "
                         "log ratios moved by %.4f"
                         % (runs["pairs"], os.path.basename(earlier[0]), name,
                            runs["mean speed change"], runs["largest speed change"],
                            speed["high"], runs["moved sd"]),
                         "%.4f" % runs["explained sd"],
                         _verdict(False, runs["explained sd"], run_level)])
    if launched:
        body += launch_rows(launched, run_level if run_level is not None else stage_level)
    if not body:
        return []
    return (["## Where the part between blocks comes from", "",
             "Each candidate for the `DeleteMax` log ratio's move between a run's stages and "
             "between runs (the rows of the table above below its first), with what changes "
             "it, its part as a standard deviation of log B/A, and whether it explains the "
             "level it is a candidate for: the run level (%s, pooled over the merged runs' "
             "pairs) for what stays put through a run, the stage level (%s, pooled over the "
             "pairs of %s, each run's pairs apart) for what changes within one. A candidate is "
             "kept when its part is not 0 at 95%%, refuted when its 95%% bound lies below the "
             "level."
             % ("-" if run_level is None else "%.4f" % run_level, _number(stage_level, "%.4f"),
                stages_from), ""] +
            tables.markdown(["candidate", "what changes", "part, sd of log B/A", "verdict"],
                            body) + [""])


def run_before(studies, newest_path, newest):
    """(path, study) of the newest other run in `studies` (whole_studies) of
    the same plan as `newest`, one run and no merge, corrected, or None."""
    for path, study in studies:
        if path == newest_path or _under_load(path):
            continue
        if (study.schema == design.SCHEMA and not study.settings.get("inputs")
                and study.settings.get("settings") == newest.settings.get("settings")
                and study.settings.get("axis", "style") == newest.settings.get("axis", "style")):
            correction.correct(study)
            return path, study
    return None


def levels_section(newest_path, newest, corunning_rows, merged, earlier):
    """The variance of the DeleteMax log ratio at each level it was measured
    at, from the newest whole study, the one before it of the same plan
    (`earlier`), the merge of runs (`merged`), and the co-running files'
    runs of one build alone."""
    within = noise.levels(newest)
    by_build = {}
    for row, _, data in corunning_rows:
        build_name = os.path.basename(os.path.dirname(os.path.dirname(data["programs"][0])))
        found = noise.log_estimate(*row["alone"], runner_error.corunning_analysis(data)
                                   ["confidence"])
        if found:
            by_build.setdefault(build_name, []).append(found)
    alone = noise.beyond_errors(list(by_build.values()))
    name = os.path.basename(newest_path)
    body = [["one round, within a stage", "`%s`, median over its %d pairs of two stages or more"
             % (name, within["pairs"]), _number(within["within sd"], "%.4f")],
            ["a stage's mean, between the stages of one run (each at its own time, maybe on "
             "another CPU), beyond its rounds", "the same pairs; %d of %d above 0"
             % (within["between > 0"], within["pairs"]), _number(within["between sd"], "%.4f")]]
    if earlier:
        runs = noise.between_runs(earlier[1], newest)
        body.append(["a pair's estimate, between two runs of the study, beyond their intervals",
                     "`%s` and `%s`, %d pairs (a run's own standard error: %s)"
                     % (os.path.basename(earlier[0]), name, runs["groups"],
                        _number(runs["run sd"], "%.4f")), _number(runs["between sd"], "%.4f")])
    runs_sd = _run_level(merged)
    if runs_sd is not None:
        body.append(["a run's mean, between the runs merged into one study, beyond their "
                     "stages (DerSimonian-Laird, pooled over the pairs; within a boot, where "
                     "the runs are nested in boots)",
                     "`%s`, of %s" % (os.path.basename(merged[0]), ", ".join(
                         "`%s`" % item["name"] for item in merged[1].settings["inputs"])),
                     _number(runs_sd, "%.4f")])
    boots_sd = (merged[1].error_control or {}).get("between_boots_sd", {}).get("DeleteMax") \
        if merged else None
    if boots_sd is not None:
        body.append(["a boot's mean, between the boots of the runs merged, beyond their runs "
                     "(each boot's runs in a block of their boot)",
                     "`%s`: %s" % (os.path.basename(merged[0]),
                                   study_report.describe_machines(merged[1])),
                     _number(boots_sd, "%.4f")])
    if alone["groups"]:
        body.append(["the ratio alone, between runs of one build, beyond their intervals",
                     "the co-running files, %s (a run's own standard error: %s)"
                     % (", ".join("%s: %d runs" % (b, len(v)) for b, v in sorted(by_build.items())
                                  if len(v) > 1), _number(alone["run sd"], "%.4f")),
                     _number(alone["between sd"], "%.4f")])
    machines = study_report.machines_of(merged[1])[0] if merged else []
    if len(machines) > 1:
        # Named, not yet read as a level: the run level above pools them.
        body.append(["between machines", "`%s` holds %s; no level of its own is read yet"
                     % (os.path.basename(merged[0]), study_report.describe_machines(merged[1])),
                     "-"])
    else:
        body.append(["between machines", "no record from a second machine", "-"])
    return (["## The levels of the variance", "",
             "The standard deviation of the `DeleteMax` log ratio B/A at each level the "
             "committed results measure it at, each part beyond the part below it (one-way "
             "random effects by the method of moments, floored at 0; `heapbench/accuracy/"
             "noise.py`). An interval built from the rounds alone covers only the first row; "
             "a claim about the next run needs the rows below it.", ""] +
            tables.markdown(["level", "from", "sd of log B/A"], body) + [""])


CODEGEN = os.path.join(RESULTS, "codegen.json")
CODEGEN_COMMAND = "python3 tools/codegen_facts.py"


def compiler_name(version_line):
    """"GCC 11.3.0" or "Clang 16.0.6" from a compiler's --version line."""
    clang = re.search(r"clang version (\d+(?:\.\d+)*)", version_line)
    if clang:
        return "Clang %s" % clang.group(1)
    return "GCC %s" % version_line.split()[-1]


def _levels_cell(in_main):
    """Levels of Merge expanded under each of main's calls, "7 + 7"; "0" for none."""
    return " + ".join("%d" % n for n in in_main) or "0"


def _per_op(found, program, phase, field):
    return "%.2f" % codegen_facts.per_operation(found, program, phase, field)


def codegen_section(root):
    """The facts of every compiler setting that need no timing, from the
    committed facts file."""
    path = os.path.join(root, CODEGEN)
    if not os.path.exists(path):
        return []
    data = _read_facts(root, path)
    rows = []
    for setting, found in data["settings"].items():
        pinned = found["conditional_moves"]["pinned"]
        unpinned = found["conditional_moves"]["unpinned"]
        levels = found["merge_levels"]
        per_call = codegen_facts.levels_per_call(found)
        rows.append([
            setting, compiler_name(found["compiler"]),
            "yes" if not any(pinned.values()) else "no: %s" % ", ".join(
                "%d in %s" % (n, place) for place, n in pinned.items() if n),
            "%d / %d" % (unpinned["node Merge"], unpinned["class Merge"] + unpinned["class main"]),
            _levels_cell(levels["in_main"]),
            "%d" % (1 + levels["in_merge"]),
            "%.2f / %.2f" % per_call,
            "%s / %s" % (_per_op(found, "node", "DeleteMax", "merge_calls"),
                         _per_op(found, "class", "DeleteMax", "merge_calls")),
            "%s / %s" % (_per_op(found, "node", "DeleteMax", "instructions"),
                         _per_op(found, "class", "DeleteMax", "instructions")),
            "%s / %s" % (_per_op(found, "node", "Insert", "instructions"),
                         _per_op(found, "class", "Insert", "instructions")),
            ", ".join(found["identical"]) or "none"])
    return ["## What each compiler does: facts that need no timing", "",
            "`%s`, written to `%s`; CI makes them again for every installed compiler "
            "(`%s --check %s`)." % (CODEGEN_COMMAND, CODEGEN, CODEGEN_COMMAND, CODEGEN), "",
            "- **pin holds**: no conditional move in `Merge` (every copy) of either program, "
            "nor in the class program's `main`, so the exchange of `heaps/codegen.h` stays a "
            "branch. **unpinned**: the conditional moves the compiler makes where the pin is "
            "lifted (the variants with the exchange left to it), node `Merge` / class.",
            "- **levels in the loops**: copies of the class style's `Merge` expanded into "
            "`main` under each call of it there (the `Insert` loop's + the `DeleteMax` loop's), "
            "in the compiler's own inlining report (GCC `-fopt-info-inline-optimized`, Clang "
            "`-Rpass=inline`); **per call**: the levels one call of the out-of-line `Merge` "
            "runs.",
            "- **levels per call, run**: the node program's `Merge` calls over the class "
            "program's, `Insert` / `DeleteMax`: how many levels of the recursion the class "
            "program runs per call, since both build the same trees and the node style calls "
            "its pinned `Merge` once a level. Counts are callgrind's, exact, per operation "
            "(%s)." % data["geometry"],
            "- **identical steps**: ladder steps whose two programs are the same machine code, "
            "named and not timed.", ""] + tables.markdown(
        ["setting", "compiler", "pin holds", "unpinned, cmov", "levels in the loops",
         "per call", "levels per call, run", "Merge calls per DeleteMax, node / class",
         "instructions per DeleteMax, node / class", "instructions per Insert, node / class",
         "identical steps"], rows) + [""]


# The README's table of every compiler, made as the answer is.
COMPILERS_BEGIN = "<!-- The compilers' table: made by python3 tools/results_page.py; do not edit -->"
COMPILERS_END = "<!-- End of the compilers' table -->"
# The resolution the table of every compiler asks of node -> class.
COMPILERS_RESOLUTION = 0.015
STEP_NAMES = {design.LADDER[1][0]: "1. expand `Insert`/`DeleteMax`",
              design.LADDER[2][0]: "2. class style of `Merge`",
              design.LADDER[3][0]: "3. levels of `Merge` in the loops"}


def steps_called(pairs, setting, verdict=Verdict.FASTER):
    """[(step, DeleteMax ratio)] of the steps 1-3 under `setting` whose
    DeleteMax is called `verdict`, the lowest ratio first."""
    found = []
    for step in STEP_NAMES:
        pair = pairs.get((setting, step))
        ratio = pair.ratios.get("DeleteMax") if pair is not None else None
        if ratio is not None and ratio.n and ratio.verdict is verdict:
            found.append((step, ratio))
    return sorted(found, key=lambda item: item[1].median)


def _steps_cell(found):
    return ", ".join("%s (%.3f)" % (step.split(".")[0], ratio.median)
                     for step, ratio in found) or "none"


def _version_key(name):
    family, _, version = name.partition(" ")
    return family != "GCC", family, tuple(int(part) for part in re.findall(r"\d+", version))


def compilers_block(root, answered):
    """The README's table of node -> class under every setting, with the
    step that carries it and the levels of Merge the compiler expands: each
    setting from the newest whole study of every compiler that holds it,
    else from `answered`, the answer's (path, study) as readme() corrected
    it. None without a study of every compiler."""
    candidates = whole_studies(root, "compilers")
    if not candidates:
        return None
    for _, study in candidates:
        if study.schema == design.SCHEMA:
            correction.correct(study)
    facts_path = os.path.join(root, CODEGEN)
    facts = (_read_facts(root, facts_path)["settings"]
             if os.path.exists(facts_path) else {})
    sources = [(path, {(p.setting, p.step): p for p in study.pairs})
               for path, study in candidates + [answered]]
    rows, families, widths, used = [], {}, [], []
    for setting in design.SETTINGS:
        held = [(path, pairs) for path, pairs in sources
                if (setting, design.LADDER[0][0]) in pairs]
        if not held:
            continue
        path, pairs = held[0]
        used.append(os.path.basename(path))
        name = compiler_name(facts[setting]["compiler"]) if setting in facts else setting
        level = presets.variables(setting, root)["CMAKE_CXX_FLAGS_RELEASE"].split()[0]
        pair = pairs[setting, design.LADDER[0][0]]
        node_class = pair.ratios.get("DeleteMax")
        called = bool(node_class is not None and node_class.n and
                      node_class.verdict.is_difference)
        faster = steps_called(pairs, setting) if called else []
        widths.append(design.resolution(pair))
        families.setdefault(name.split()[0], []).append([step for step, _ in faster])
        levels = facts.get(setting, {}).get("merge_levels", {}).get("in_main")
        rows.append((_version_key(name), level, [
            name, level, _answer_cell(pair), _steps_cell(faster),
            _steps_cell(steps_called(pairs, setting, Verdict.SLOWER)),
            _levels_cell(levels) if levels is not None else "-"]))
    rows.sort(key=lambda row: (row[0], row[1]))
    said = []
    for family, found in sorted(families.items(), key=lambda item: item[0] != "GCC"):
        said.append("under %s, %s" % (family, ", ".join(
            "step %s in %d of %d" % (step.split(".")[0], sum(step in f for f in found),
                                     len(found))
            for step in STEP_NAMES if any(step in f for f in found))))
    resolved = sum(1 for width in widths if width <= COMPILERS_RESOLUTION)
    return [COMPILERS_BEGIN] + tables.markdown(
        ["compiler", "level", "node → class, DeleteMax B/A", "steps called faster",
         "steps called slower", "levels of `Merge` in the loops"], [row[2] for row in rows]) + [
        "",
        "From %s; levels of `Merge` (`Insert` loop + `DeleteMax` loop) from `%s`. Steps "
        "called faster, where node → class is called: %s. **Resolution:** node → class is "
        "within ±%.1f%% in %d of the %d settings, all within ±%.2f%%."
        % (", ".join("`%s`" % name for name in dict.fromkeys(used)), CODEGEN,
           "; ".join(said), 100 * COMPILERS_RESOLUTION, resolved, len(widths),
           100 * max(widths) if widths else math.nan),
        COMPILERS_END]
