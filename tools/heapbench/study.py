"""The study: how much of the difference between the two styles comes from
what, under each compiler setting, measured with the runner.

For each setting (a CMake preset: GCC and Clang at -O2 and -O3) it builds
the two programs and their variants, counts every program once under
callgrind (in parallel: counts do not depend on the load), then times every
pair of the ladder, interleaved and pinned to one CPU, one pair after the
other. Each step of the ladder changes one thing:

  node -> node with Insert and DeleteMax expanded in the loops
       -> class with Merge out of line (the style of Merge itself)
       -> class (the compiler free to expand levels of Merge into the loops)

and beside it: node -> node with Merge unpinned, and each program -> the same
with the exchange in Merge left to the compiler. Across settings it compares
GCC with Clang and -O2 with -O3 for each program, pinned and unpinned.
"""

import concurrent.futures
import dataclasses
import datetime
import json
import math
import os
import platform
import socket
import sys
import time
from typing import Dict, List, Optional

from heapbench import build, counts, export, files, identity, provenance, render, runner, stats
from heapbench.environment import environment
from heapbench.model import COUNT_FIELDS

SCHEMA = "heap-study/1"
SETTINGS = ("gcc-o2", "gcc-o3", "clang-o2", "clang-o3")
QUICK_SETTINGS = ("gcc-o3",)
PROGRAMS = {
    "node": "programs/nodeheap_bench",
    "class": "programs/classheap_bench",
    "node+inline ops": "variants/nodeheap_inline_ops",
    "node+free Merge": "variants/nodeheap_free_merge",
    "node+free exchange": "variants/nodeheap_free_exchange",
    "class+Merge out of line": "variants/classheap_merge_out_of_line",
    "class+free exchange": "variants/classheap_free_exchange",
}
# (step, A, B): within one setting.
LADDER = [
    ("node -> class", "node", "class"),
    ("1. expand Insert/DeleteMax", "node", "node+inline ops"),
    ("2. class style of Merge", "node+inline ops", "class+Merge out of line"),
    ("3. Merge levels into the loops", "class+Merge out of line", "class"),
    ("unpin node Merge", "node", "node+free Merge"),
    ("unpin exchange (node)", "node", "node+free exchange"),
    ("unpin exchange (class)", "class", "class+free exchange"),
    ("node -> class, exchange unpinned", "node+free exchange", "class+free exchange"),
]
# (step, setting A, setting B): across settings, for each program.
ACROSS = [("GCC -> Clang at -O3", "gcc-o3", "clang-o3"),
          ("GCC -> Clang at -O2", "gcc-o2", "clang-o2"),
          ("GCC -O2 -> -O3", "gcc-o2", "gcc-o3"),
          ("Clang -O2 -> -O3", "clang-o2", "clang-o3")]
ACROSS_PROGRAMS = ("node", "class", "node+free exchange", "class+free exchange")
PHASES = ("Insert", "DeleteMax", "Total")


@dataclasses.dataclass
class PairResult:
    """One comparison of the study, with what the report needs of it."""

    setting: str  # "gcc-o3", or "gcc-o3 -> clang-o3" across settings
    step: str
    a: str
    b: str
    ratios: Dict[str, stats.Ratio]
    counts: Optional[Dict[str, Dict[str, float]]]  # phase -> measure -> exact B/A
    document: dict  # the runner's heap-compare document, whole
    # Why A and B are the same code, when they are: then the pair measures
    # the instrument's error, and no ratio of it is read as an effect.
    identical: Optional[str] = None


@dataclasses.dataclass
class Study:
    created: str
    machine: dict
    settings: dict
    pairs: List[PairResult]
    seconds: float = 0.0
    schema: str = SCHEMA
    # setting -> what its build folder built it with (heapbench.provenance)
    builds: Dict[str, dict] = dataclasses.field(default_factory=dict)


def say(text):
    sys.stderr.write("study: %s\n" % text)
    sys.stderr.flush()


def program_path(root, setting, name):
    return os.path.join(root, "build", setting, PROGRAMS[name])


def plan(settings):
    """[(setting label, step, (setting, program) of A, (setting, program) of B)]."""
    pairs = [(s, step, (s, a), (s, b)) for s in settings for step, a, b in LADDER]
    for step, first, second in ACROSS:
        if first in settings and second in settings:
            for program in ACROSS_PROGRAMS:
                pairs.append(("%s -> %s" % (first, second), "%s: %s" % (step, program),
                              (first, program), (second, program)))
    return pairs


def count_ratios(count_a, count_b):
    """{phase: {field: exact B/A}} of two programs' counts."""
    return {phase: {field: count_b.phases[phase].ratio(field, count_a.phases[phase])
                    for field, _ in COUNT_FIELDS}
            for phase in ("Insert", "DeleteMax")}


def run(root, settings, rounds, cpu, margin_percent, with_counts=True):
    started = time.monotonic()
    builds = {}
    for setting in settings:
        say("building %s" % setting)
        build.preset_targets(setting, root=root)
        builds[setting] = provenance.record(os.path.join(root, "build", setting), PROGRAMS)
    pairs = plan(settings)
    programs = sorted({p for _, _, a, b in pairs for p in (a, b)})
    counted = {}
    if with_counts:
        clock = build.fixed_clock(root)
        say("counting %d programs under callgrind, in parallel" % len(programs))
        workers = max(1, min(len(programs), (os.cpu_count() or 2) - 1))
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            futures = {key: pool.submit(counts.count, program_path(root, *key), clock)
                       for key in programs}
            counted = {key: future.result() for key, future in futures.items()}
    results = []
    per_pair = 2 * (rounds + 1) * 0.9
    for index, (setting, step, a, b) in enumerate(pairs, start=1):
        left = (len(pairs) - index + 1) * per_pair / 60
        say("pair %d/%d, %s: %s (about %.0f min left)" % (index, len(pairs), setting, step, left))
        document = runner.new_document([program_path(root, *a), program_path(root, *b)],
                                       rounds, margin_percent, cpu, 120.0)
        document.identical = identity.same_code(program_path(root, *a), program_path(root, *b))
        runner.measure(document)
        if document.failure:
            raise RuntimeError("%s, %s: %s" % (setting, step, document.failure))
        if counted:
            document.counts = {"A": counted[a], "B": counted[b]}
        analysis = stats.analyze(document.runs, margin_percent / 100,
                                 identical=document.identical)
        results.append(PairResult(
            setting=setting, step=step, a="%s %s" % a, b="%s %s" % b,
            ratios={phase: analysis.phases[phase].ratio for phase in PHASES},
            counts=count_ratios(counted[a], counted[b]) if counted else None,
            document=json.loads(export.to_json(document)), identical=document.identical))
    env = environment()
    return Study(
        created=datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        machine={"host": socket.gethostname(), "cpu_model": env.cpu_model, "cores": env.cores,
                 "platform": platform.platform(), "compilers": compiler_versions()},
        settings={"settings": list(settings), "rounds": rounds, "cpu": cpu,
                  "margin_percent": margin_percent, "counts": with_counts},
        pairs=results, seconds=time.monotonic() - started, builds=builds)


def machine_tag():
    """The machine in a file name: its CPU model and core count, as letters,
    digits and dashes."""
    env = environment()
    words = "".join(c if c.isalnum() else " " for c in (env.cpu_model or "unknown cpu").lower())
    return "-".join(words.split() + ["%d" % (env.cores or 0), "cores"])


def compiler_versions():
    return {compiler: provenance.compiler_version(compiler) for compiler in ("g++", "clang++")}


# --------------------------------------------------------------------------
# Output


def from_json(text):
    """A Study from its JSON, to report it again."""
    data = json.loads(text)
    if data.get("schema") != SCHEMA:
        raise ValueError("not a %s file" % SCHEMA)

    def ratio(fields):
        return stats.Ratio(**{k: math.nan if v is None and k in ("median", "low", "high")
                              else v for k, v in fields.items()})
    pairs = [PairResult(setting=p["setting"], step=p["step"], a=p["a"], b=p["b"],
                        ratios={phase: ratio(r) for phase, r in p["ratios"].items()},
                        counts=p["counts"], document=p["document"],
                        identical=p.get("identical")) for p in data["pairs"]]
    return Study(created=data["created"], machine=data["machine"], settings=data["settings"],
                 pairs=pairs, seconds=data["seconds"], builds=data.get("builds", {}))


def to_json(study):
    return json.dumps(export.json_safe(dataclasses.asdict(study)), indent=1,
                      allow_nan=False) + "\n"


def interval(ratio):
    if not ratio.n:
        return "-"
    if math.isfinite(ratio.low) and math.isfinite(ratio.high):
        return "%.3f [%.3f, %.3f]" % (ratio.median, ratio.low, ratio.high)
    return "%.3f [no interval]" % ratio.median


def markdown(study):
    margin = study.settings["margin_percent"]
    out = ["Study of %s on %s (%s cores), %d rounds per pair pinned to CPU %s, margin ±%g%%; "
           "%.0f minutes in all." % (study.created, study.machine["cpu_model"],
                                     study.machine["cores"], study.settings["rounds"],
                                     study.settings["cpu"], margin, study.seconds / 60), ""]
    level = study.pairs[0].ratios["DeleteMax"].confidence if study.pairs else stats.CONFIDENCE
    out.append("Time B/A, centre [interval at %s each, %s], and DeleteMax counts B/A (exact):"
               % (render.percent(level), "95% for the three phases of a pair together"
                  if level > stats.CONFIDENCE else "not corrected for the phases"))
    out.append("")
    header = ["setting", "step", "Insert", "DeleteMax", "Total", "DeleteMax verdict",
              "instructions", "Merge calls", "L1 misses", "LL misses"]
    out.append("| " + " | ".join(header) + " |")
    out.append("|" + "---|" * len(header))
    for pair in study.pairs:
        r = pair.ratios
        c = (pair.counts or {}).get("DeleteMax", {})
        if pair.identical:
            # The same code twice: what it measures is the runner's error.
            cells = [pair.setting, pair.step] + ["identical code (%s)" % interval(r[p])
                                                 for p in PHASES]
            cells.append("identical code")
        else:
            cells = [pair.setting, pair.step] + [interval(r[p]) for p in PHASES]
            cells.append(r["DeleteMax"].verdict)
        cells += ["%.3f" % c[k] if k in c and math.isfinite(c[k]) else "-"
                  for k, _ in COUNT_FIELDS]
        out.append("| " + " | ".join(cells) + " |")
    out.append("")
    out += shares(study)
    return "\n".join(out) + "\n"


def shares(study):
    """How the ladder's three steps add up to node -> class, per setting."""
    out = ["Shares of the ladder (DeleteMax, in log ratio): each step's part of node -> class, "
           "where node -> class is decided.",
           "", "| setting | node -> class | 1. expand ops | 2. class Merge | 3. Merge levels |",
           "|---|---|---|---|---|"]
    for setting in study.settings["settings"]:
        ladder = {p.step: p.ratios["DeleteMax"] for p in study.pairs if p.setting == setting}
        total = ladder.get("node -> class")
        steps = [ladder.get(step) for step, _, _ in LADDER[1:4]]
        if total is None or not total.n or None in steps:
            continue
        whole = math.log(total.median)
        cells = [setting, interval(total)]
        for ratio in steps:
            # Shares of a difference that is not there would be shares of noise.
            share = (" (%+.0f%%)" % (100 * math.log(ratio.median) / whole)
                     if total.verdict in ("faster", "slower") else "")
            cells.append("%.3f%s" % (ratio.median, share))
        out.append("| " + " | ".join(cells) + " |")
    return out


def plot(study, path):
    from heapbench.matplotlib_env import pyplot
    plt = pyplot()
    from heapbench.plot import save

    pairs = study.pairs
    margin = study.settings["margin_percent"] / 100
    height = max(4.0, 0.28 * len(pairs) + 1.5)
    figure, axes = plt.subplots(1, 2, figsize=(13, height), sharey=True)
    labels = ["%s | %s%s" % (p.setting, p.step, " (identical code)" if p.identical else "")
              for p in pairs]
    rows = list(range(len(pairs)))[::-1]
    for axis, phase in zip(axes, ("Insert", "DeleteMax")):
        axis.axvspan(1 - margin, 1 + margin, color="grey", alpha=0.2,
                     label="margin ±%g%%" % (100 * margin))
        axis.axvline(1, color="black", lw=0.8)
        for row, pair in zip(rows, pairs):
            ratio = pair.ratios[phase]
            if not ratio.n:
                continue
            low = ratio.low if math.isfinite(ratio.low) else ratio.median
            high = ratio.high if math.isfinite(ratio.high) else ratio.median
            colour = ("tab:blue" if pair.identical else
                      {"faster": "tab:green", "slower": "tab:red"}.get(ratio.verdict, "tab:grey"))
            axis.errorbar(ratio.median, row, xerr=[[ratio.median - low], [high - ratio.median]],
                          fmt="o", ms=4, color=colour, capsize=2)
        axis.set_title("%s: B/A and its interval" % phase)
        axis.set_xlabel("B/A (below 1: B faster)")
        axis.grid(axis="x", alpha=0.3)
    axes[0].set_yticks(rows)
    axes[0].set_yticklabels(labels, fontsize=7)
    axes[1].legend(fontsize=8, loc="lower right")
    figure.suptitle("The study, %s: every step and compiler setting (green: B faster, red: "
                    "slower, grey: equivalent or inconclusive)" % study.created[:10], fontsize=10)
    figure.tight_layout()
    save(figure, path)
    plt.close(figure)


# --------------------------------------------------------------------------
# Command line


def report_again(path):
    from heapbench import matplotlib_env
    plot_error = matplotlib_env.ensure_matplotlib()
    try:
        with open(path) as f:
            study = from_json(f.read())
    except (OSError, ValueError, KeyError, TypeError) as error:
        say("cannot read %s: %s" % (path, error))
        return 2
    stem = path[:-len(".json")] if path.endswith(".json") else path
    files.write(stem + ".md", markdown(study))
    if plot_error:
        say("plot not written: %s" % plot_error)
        return 1
    plot(study, stem + ".png")
    sys.stdout.write(markdown(study))
    return 0


def main(argv=None):
    import argparse

    parser = argparse.ArgumentParser(
        prog="study.py", description="Which style is faster, and why: the runner's ladder of "
        "one-change pairs under each compiler setting, timed and counted.")
    parser.add_argument("--settings", nargs="+", choices=SETTINGS, default=list(SETTINGS),
                        help="compiler settings (CMake presets) to study (default: all four)")
    parser.add_argument("--rounds", type=int, default=None,
                        help="rounds per pair (default 16; 8 with --quick, the fewest that give "
                             "an interval at 98.33%%)")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)),
                        help="the CPU every timed run is pinned to (default: the last one)")
    parser.add_argument("--margin", type=float, default=2.0, help="margin in percent")
    parser.add_argument("--no-counts", action="store_true", help="time only; count nothing")
    parser.add_argument("--quick", action="store_true",
                        help="one setting (gcc-o3), 8 rounds per pair: a check that it all "
                             "runs, not a result")
    parser.add_argument("--out", default=os.path.join(build.ROOT, "bench", "results"),
                        help="folder for the results (default bench/results)")
    parser.add_argument("--report", metavar="STUDY.json",
                        help="run nothing: write the table and plot of a saved study again, "
                             "beside it")
    args = parser.parse_args(argv)
    if args.report:
        return report_again(args.report)
    if args.quick:
        args.settings = list(QUICK_SETTINGS)
    rounds = args.rounds or (8 if args.quick else 16)
    if rounds < 7:
        parser.error("--rounds must be at least 7: fewer give no interval at 98.33%")
    if args.cpu not in os.sched_getaffinity(0):
        parser.error("CPU %d is not available to this process" % args.cpu)
    if not args.no_counts and counts.valgrind_missing():
        parser.error(counts.valgrind_missing() + "; or pass --no-counts")
    os.makedirs(args.out, exist_ok=True)
    stem = os.path.join(args.out, "study-%s-%s" % (datetime.date.today().isoformat(),
                                                   machine_tag()))
    try:
        files.check({"json": stem + ".json", "markdown": stem + ".md", "plot": stem + ".png"})
    except files.OutputError as error:
        parser.error(str(error))
    from heapbench import matplotlib_env
    plot_error = matplotlib_env.ensure_matplotlib()
    count = len(plan(args.settings))
    say("%d settings, %d pairs of %d rounds: about %.0f minutes"
        % (len(args.settings), count, rounds, count * 2 * (rounds + 1) * 0.9 / 60 + 2))
    try:
        study = run(build.ROOT, args.settings, rounds, args.cpu, args.margin,
                    with_counts=not args.no_counts)
    except (build.MissingTool, build.BuildFailed, counts.CountError, RuntimeError) as error:
        say(str(error))
        return 1
    files.write(stem + ".json", to_json(study))
    files.write(stem + ".md", markdown(study))
    if plot_error:
        say("plot not written: %s" % plot_error)
    else:
        plot(study, stem + ".png")
    sys.stdout.write(markdown(study))
    say("wrote %s.json, .md%s in %.0f minutes" % (stem, "" if plot_error else " and .png",
                                                 study.seconds / 60))
    return 1 if plot_error else 0
