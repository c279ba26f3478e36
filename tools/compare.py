#!/usr/bin/env python3
"""Compares two benchmark programs that print the "Insert: " / "DeleteMax: " report.

One run of a program is one noisy sample. This tool runs both programs many
times, interleaved in a counterbalanced order, and reports per phase the
distribution of each, the paired ratio B/A with a 95% confidence interval, and
a verdict that says only what the data can support.

    tools/compare.py [options] [PROGRAM_A PROGRAM_B]
    tools/compare.py analyze RESULTS.json [options]

Without programs it compares the project's two Release programs, building them
first through the CMake preset when they are missing or stale.

Exit status: 0 when every run succeeded (and a requested plot was written),
1 when a run failed or a plot could not be written (what was measured is still
reported), 2 for a usage error, in which case nothing is run.
"""

import argparse
import csv
import datetime
import json
import math
import os
import platform
import re
import selectors
import signal
import subprocess
import sys
import time

from matplotlib_python import ensure_matplotlib

SCHEMA = "heap-compare/1"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PROGRAMS = [
    os.path.join(ROOT, "build", "release", "programs", "nodeheap_bench"),
    os.path.join(ROOT, "build", "release", "programs", "classheap_bench"),
]
# About 30 s at today's speed: one run of either program takes about 0.8 s.
DEFAULT_ROUNDS = 16
DEFAULT_MARGIN = 2.0  # percent
DEFAULT_TIMEOUT = 120.0  # seconds per run
PHASES = ("Insert", "DeleteMax", "Total")
LABELS = ("A", "B")
OUTLIER_Z = 3.5  # modified z-score beyond which a run is flagged (Iglewicz and Hoaglin)
NOISY_SPREAD = 0.05  # MAD / median above which the machine looks noisy


class RunError(Exception):
    """A run that did not produce a valid report."""


# --------------------------------------------------------------------------
# Ingestion

NUMBER = r"[-+]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][-+]?[0-9]+)?|[-+]?(?:inf|nan)"
REPORT_LINES = (
    ("Insert", re.compile(r"Insert: (%s)" % NUMBER)),
    ("DeleteMax", re.compile(r"DeleteMax: (%s)" % NUMBER)),
)


def parse_report(stdout):
    """Returns {"Insert": s, "DeleteMax": s} from a program's standard output.

    The output must be exactly the two report lines, in order, each ended by a
    newline (CRLF is accepted, as Windows programs write it), and each time a
    finite non-negative number. Anything else raises RunError.
    """
    text = stdout.replace("\r\n", "\n")
    if not text.endswith("\n"):
        raise RunError("output does not end with a newline: %r" % stdout[-80:])
    lines = text[:-1].split("\n")
    if len(lines) != len(REPORT_LINES):
        raise RunError("expected %d lines, got %d: %r" % (len(REPORT_LINES), len(lines), stdout[:200]))
    times = {}
    for line, (phase, pattern) in zip(lines, REPORT_LINES):
        match = pattern.fullmatch(line)
        if not match:
            raise RunError("expected a %r line, got %r" % (phase + ": <seconds>", line[:200]))
        value = float(match.group(1))
        if not math.isfinite(value) or value < 0:
            raise RunError("%s time is not a finite non-negative number: %r" % (phase, line))
        times[phase] = value
    return times


def run_program(program, timeout, cpu=None):
    """Runs `program` once, without a shell, and returns one run record.

    The record always carries the wall time, the peak resident set size, the
    exit status or signal, and standard error; on success also the two times.
    A failed run has "ok": False and an "error" saying why.
    """
    def pin():
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})

    started = time.monotonic()
    process = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=pin)
    output = {process.stdout: [], process.stderr: []}
    timed_out = False
    with selectors.DefaultSelector() as selector:
        for stream in output:
            selector.register(stream, selectors.EVENT_READ)
        while selector.get_map():
            remaining = started + timeout - time.monotonic()
            if remaining <= 0:
                timed_out = True
                process.kill()
                break
            for key, _ in selector.select(remaining):
                chunk = os.read(key.fileobj.fileno(), 65536)
                if chunk:
                    output[key.fileobj].append(chunk)
                else:
                    selector.unregister(key.fileobj)
    # wait4 reaps the process and reports its own peak RSS, which a plain
    # wait would not.
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - started
    for stream in output:
        stream.close()
    stdout = b"".join(output[process.stdout]).decode(errors="replace")
    stderr = b"".join(output[process.stderr]).decode(errors="replace")

    record = {
        "program": program,
        "wall_seconds": wall,
        "max_rss_kib": usage.ru_maxrss,  # KiB on Linux
        "exit_status": process.returncode if process.returncode >= 0 else None,
        "signal": -process.returncode if process.returncode < 0 else None,
        "stdout": stdout,
        "stderr": stderr,
        "ok": False,
        "error": None,
    }
    try:
        if timed_out:
            raise RunError("timed out after %g s" % timeout)
        if process.returncode < 0:
            raise RunError("killed by signal %d (%s)" % (-process.returncode,
                                                        signal.Signals(-process.returncode).name))
        if process.returncode != 0:
            raise RunError("exit status %d" % process.returncode)
        if stderr:
            raise RunError("wrote to standard error")
        times = parse_report(stdout)
    except RunError as error:
        record["error"] = str(error)
        return record
    record.update(ok=True, insert=times["Insert"], deletemax=times["DeleteMax"])
    return record


# --------------------------------------------------------------------------
# Schedule


def round_order(index):
    """The order of round `index`: ABBA/BAAB over blocks of two rounds.

    Rounds go AB BA | BA AB | AB BA | ..., so over every four rounds each
    program runs first twice and its mean position in time equals the
    other's: a linear drift (heating, a background job winding down) hits
    both programs equally.
    """
    block, position = divmod(index, 2)
    return ("A", "B") if (block + position) % 2 == 0 else ("B", "A")


# --------------------------------------------------------------------------
# Statistics


def median(values):
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return math.nan
    middle = n // 2
    return ordered[middle] if n % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def mad(values):
    """Median absolute deviation from the median, unscaled."""
    center = median(values)
    return median([abs(v - center) for v in values])


def outliers(values):
    """Indices of values whose modified z-score exceeds OUTLIER_Z."""
    center, spread = median(values), mad(values)
    if not spread:
        return []
    return [i for i, v in enumerate(values) if abs(0.6745 * (v - center) / spread) > OUTLIER_Z]


def binomial_cdf(k, n):
    """P(X <= k) for X ~ Binomial(n, 1/2)."""
    return sum(math.comb(n, i) for i in range(0, k + 1)) / 2 ** n


def sign_test_rank(n, confidence=0.95):
    """The 1-based rank k of the exact sign-test interval (x(k), x(n+1-k)).

    k is the largest rank whose interval covers the median with at least
    `confidence`; returns (k, coverage), or (0, 0.0) when even the full range
    covers it with less (fewer than 6 samples at 95%).
    """
    alpha = (1 - confidence) / 2
    k = 0
    while k + 1 <= n // 2 and binomial_cdf(k, n) <= alpha:
        k += 1
    if k == 0:
        return 0, 0.0
    return k, 1 - 2 * binomial_cdf(k - 1, n)


def median_interval(values, confidence=0.95):
    """(low, high, coverage) for the median of `values`, distribution-free."""
    ordered = sorted(values)
    k, coverage = sign_test_rank(len(ordered), confidence)
    if k == 0:
        return -math.inf, math.inf, 0.0
    return ordered[k - 1], ordered[len(ordered) - k], coverage


def verdict(low, high, margin):
    """What an interval [low, high] for the ratio B/A supports.

    "equivalent" when it lies wholly within 1 ± margin; otherwise "faster"
    (B takes less time) or "slower" when it excludes 1; else "inconclusive".
    """
    if 1 - margin <= low and high <= 1 + margin:
        return "equivalent"
    if high < 1:
        return "faster"
    if low > 1:
        return "slower"
    return "inconclusive"


def rounds_to_decide(log_ratios, margin):
    """Roughly how many more rounds would make an inconclusive interval decide.

    The interval's half-width shrinks about as 1/sqrt(n); it decides once it
    is narrower than the distance from the median to 1 (a difference) or to
    the nearer edge of the margin (equivalence), whichever comes sooner.
    """
    n = len(log_ratios)
    low, high, _ = median_interval(log_ratios)
    if not math.isfinite(low) or not math.isfinite(high):
        return max(6 - n, 1)
    center = median(log_ratios)
    half_width = (high - low) / 2
    band = math.log1p(margin)
    targets = [t for t in (abs(center), band - abs(center)) if t > 0]
    if not targets or half_width <= 0:
        return None
    needed = math.ceil(n * (half_width / max(targets)) ** 2)
    return max(needed - n, 1)


def phase_times(run, phase):
    if phase == "Total":
        return run["insert"] + run["deletemax"]
    return run[phase.lower()]


def paired_rounds(runs):
    """Rounds, in order, in which both programs ran successfully: [(A run, B run)]."""
    by_round = {}
    for run in runs:
        if run["ok"] and not run["warmup"]:
            by_round.setdefault(run["round"], {})[run["label"]] = run
    return [(r["A"], r["B"]) for _, r in sorted(by_round.items()) if len(r) == 2]


def analyze(runs, margin):
    """Every statistic of the report, computed from the raw runs."""
    pairs = paired_rounds(runs)
    result = {"rounds": len(pairs), "phases": {}}
    for phase in PHASES:
        entry = {}
        for index, label in enumerate(LABELS):
            values = [phase_times(pair[index], phase) for pair in pairs]
            entry[label] = {
                "n": len(values),
                "median": median(values),
                "min": min(values) if values else math.nan,
                "max": max(values) if values else math.nan,
                "mad": mad(values),
                "outlier_rounds": [pairs[i][index]["round"] for i in outliers(values)],
            }
        ratios = [(phase_times(b, phase), phase_times(a, phase)) for a, b in pairs]
        logs = [math.log(b / a) for b, a in ratios if a > 0 and b > 0]
        low, high, coverage = median_interval(logs)
        ratio = {
            "n": len(logs),
            "zero_times_excluded": len(ratios) - len(logs),
            "median": math.exp(median(logs)) if logs else math.nan,
            "low": math.exp(low) if logs else math.nan,
            "high": math.exp(high) if logs else math.nan,
            "coverage": coverage,
        }
        ratio["verdict"] = verdict(ratio["low"], ratio["high"], margin) if logs else "inconclusive"
        ratio["more_rounds"] = (rounds_to_decide(logs, margin) if ratio["verdict"] == "inconclusive"
                                and logs else None)
        entry["ratio"] = ratio
        result["phases"][phase] = entry
    return result


# --------------------------------------------------------------------------
# Environment


def read_first(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def load_average():
    try:
        return list(os.getloadavg())
    except OSError:
        return None


def environment():
    cpu_model = None
    cpuinfo = read_first("/proc/cpuinfo") or ""
    match = re.search(r"^model name\s*:\s*(.+)$", cpuinfo, re.M)
    if match:
        cpu_model = match.group(1)
    return {
        "cpu_model": cpu_model or platform.processor() or None,
        "cores": os.cpu_count(),
        "governor": read_first("/sys/devices/system/cpu/cpu0/cpufreq/scaling_governor"),
        "load_average": load_average(),
        "platform": platform.platform(),
        "python": sys.version.split()[0],
    }


def warnings_for(document, stats):
    """Signs that the machine was too noisy for the figures to be trusted."""
    found = []
    cores = document["environment"].get("cores") or 1
    for when in ("environment", "environment_after"):
        load = (document.get(when) or {}).get("load_average")
        if load and load[0] > max(1.0, cores / 2):
            found.append("high load: 1-minute load average %.2f on %d cores (%s the runs)"
                         % (load[0], cores, "before" if when == "environment" else "after"))
    for phase in PHASES:
        for label in LABELS:
            s = stats["phases"][phase][label]
            if s["n"] >= 3 and s["median"] > 0 and s["mad"] / s["median"] > NOISY_SPREAD:
                found.append("wide spread: %s %s varies by %.1f%% (MAD / median)"
                             % (label, phase, 100 * s["mad"] / s["median"]))
    return found


# --------------------------------------------------------------------------
# Reports


def ms(seconds):
    return "%.1f" % (seconds * 1000) if math.isfinite(seconds) else "-"


def describe_ratio(ratio, margin):
    word = ratio["verdict"]
    if word == "faster":
        return "B faster by %.1f%%" % (100 * (1 - ratio["median"]))
    if word == "slower":
        return "B slower by %.1f%%" % (100 * (ratio["median"] - 1))
    if word == "equivalent":
        return "equivalent within ±%g%%" % (100 * margin)
    if ratio["more_rounds"] is None:
        return "inconclusive"
    more = ratio["more_rounds"]
    return "inconclusive: ~%d more round%s" % (more, "" if more == 1 else "s")


def table(rows, markdown):
    if markdown:
        lines = ["| " + " | ".join(rows[0]) + " |", "|" + "|".join("---" for _ in rows[0]) + "|"]
        lines += ["| " + " | ".join(row) + " |" for row in rows[1:]]
        return "\n".join(lines)
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip()
                     for row in rows)


def render(document, stats, markdown=False):
    margin = document["settings"]["margin_percent"] / 100
    env = document["environment"]
    out = []
    heading = (lambda text: "### " + text) if markdown else (lambda text: text)
    out.append(heading("Programs"))
    for label in LABELS:
        out.append(("- `%s`: `%s`" if markdown else "  %s  %s") % (label, document["programs"][label]))
    out.append("")
    out.append("%d complete rounds in ABBA/BAAB order after %d warm-up round; margin ±%g%%"
               % (stats["rounds"], document["settings"]["warmup_rounds"], 100 * margin))
    out.append("")

    rows = [["phase", "prog", "n", "median ms", "min ms", "max ms", "MAD ms", "outlier rounds"]]
    for phase in PHASES:
        for label in LABELS:
            s = stats["phases"][phase][label]
            rows.append([phase if label == "A" else "", label, str(s["n"]), ms(s["median"]),
                         ms(s["min"]), ms(s["max"]), ms(s["mad"]),
                         ",".join(map(str, s["outlier_rounds"])) or "-"])
    out.append(table(rows, markdown))
    out.append("")

    rows = [["phase", "B/A", "95% CI", "verdict"]]
    for phase in PHASES:
        r = stats["phases"][phase]["ratio"]
        interval = ("[%.3f, %.3f]" % (r["low"], r["high"]) if math.isfinite(r["low"])
                    and math.isfinite(r["high"]) else "none (need 6 rounds)")
        rows.append([phase, "%.3f" % r["median"] if math.isfinite(r["median"]) else "-",
                     interval, describe_ratio(r, margin)])
    out.append(table(rows, markdown))
    out.append("")

    load = env.get("load_average")
    out.append(heading("Environment"))
    out.append("CPU: %s; %s cores; governor: %s; load average: %s"
               % (env.get("cpu_model") or "unknown", env.get("cores") or "?",
                  env.get("governor") or "not readable",
                  " ".join("%.2f" % x for x in load) if load else "not readable"))
    if document["settings"].get("cpu") is not None:
        out.append("Both programs pinned to CPU %d." % document["settings"]["cpu"])
    for warning in warnings_for(document, stats):
        out.append(("- **warning:** %s" if markdown else "warning: %s") % warning)
    if document.get("failure"):
        out.append("")
        out.append(("**run failed:** %s" if markdown else "RUN FAILED: %s") % document["failure"])
    return "\n".join(out) + "\n"


def json_safe(value):
    """`value` with NaN and infinities as null, which JSON has no numbers for."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: json_safe(v) for k, v in value.items()}
    if isinstance(value, list):
        return [json_safe(v) for v in value]
    return value


def write_csv(document, path):
    fields = ["round", "warmup", "label", "program", "ok", "insert", "deletemax", "wall_seconds",
              "max_rss_kib", "exit_status", "signal", "error"]
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fields, extrasaction="ignore")
        writer.writeheader()
        for run in document["runs"]:
            writer.writerow(run)


def plot(document, path):
    """Writes the per-run distributions as a PNG or SVG; matplotlib must be importable."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    pairs = paired_rounds(document["runs"])
    figure, axes = plt.subplots(1, len(PHASES), figsize=(4 * len(PHASES), 4.5))
    for axis, phase in zip(axes, PHASES):
        series = [[1000 * phase_times(pair[i], phase) for pair in pairs] for i in range(2)]
        axis.boxplot(series, widths=0.5, showfliers=False)
        for i, values in enumerate(series):
            flagged = set(outliers(values))
            for j, value in enumerate(values):
                x = i + 1 + 0.18 * ((j % 7) - 3) / 3
                axis.plot(x, value, "o", ms=4, alpha=0.7,
                          color="tab:red" if j in flagged else ("tab:blue", "tab:orange")[i])
        axis.set_xticks([1, 2])
        axis.set_xticklabels(["A: " + os.path.basename(document["programs"]["A"]),
                              "B: " + os.path.basename(document["programs"]["B"])], fontsize=8)
        axis.set_title(phase)
        axis.set_ylabel("ms per run")
        axis.grid(axis="y", alpha=0.3)
    figure.suptitle("%d rounds, one point per run (red: flagged outlier)" % len(pairs))
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


# --------------------------------------------------------------------------
# Command line


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print("%s: error: %s" % (self.prog, message), file=sys.stderr)
        sys.exit(2)


def add_report_options(parser):
    parser.add_argument("--margin", type=float, default=None,
                        help="equivalence margin in percent (default %g)" % DEFAULT_MARGIN)
    parser.add_argument("--json", metavar="FILE", help="write every raw run and metadata")
    parser.add_argument("--csv", metavar="FILE", help="write every raw run as CSV")
    parser.add_argument("--markdown", action="store_true", help="report as Markdown")
    parser.add_argument("--plot", metavar="FILE", help="plot the distributions (PNG or SVG)")


def parse_arguments(argv):
    if argv[:1] == ["analyze"]:
        parser = Parser(prog="compare.py analyze",
                        description="Recompute the report from a saved JSON file.")
        parser.add_argument("results")
        add_report_options(parser)
        args = parser.parse_args(argv[1:])
        args.mode = "analyze"
    else:
        parser = Parser(prog="compare.py", description=__doc__.split("\n\n")[0],
                        epilog="Use 'compare.py analyze RESULTS.json' to report saved results.")
        parser.add_argument("programs", nargs="*", metavar="PROGRAM",
                            help="two programs to compare (default: the two Release programs)")
        parser.add_argument("--rounds", type=int, default=DEFAULT_ROUNDS,
                            help="measured rounds (default %d, about 30 s)" % DEFAULT_ROUNDS)
        parser.add_argument("--cpu", type=int, help="pin both programs to this CPU")
        parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT,
                            help="seconds one run may take (default %g)" % DEFAULT_TIMEOUT)
        add_report_options(parser)
        args = parser.parse_args(argv)
        args.mode = "run"
        if args.rounds < 1:
            parser.error("--rounds must be at least 1")
        if args.timeout <= 0:
            parser.error("--timeout must be positive")
        if len(args.programs) not in (0, 2):
            parser.error("give two programs, or none for the two Release programs")
        for program in args.programs:
            if not os.path.isfile(program):
                parser.error("no such program: %s" % program)
            if not os.access(program, os.X_OK):
                parser.error("not executable: %s" % program)
        if args.cpu is not None and args.cpu not in os.sched_getaffinity(0):
            parser.error("CPU %d is not available to this process" % args.cpu)
    if args.margin is not None and not 0 <= args.margin < 100:
        parser.error("--margin must be between 0 and 100 percent")
    if args.plot and not args.plot.lower().endswith((".png", ".svg")):
        parser.error("--plot takes a .png or .svg file")
    return args


def build_release_programs():
    """Builds the Release programs through the CMake preset; Ninja skips what is current."""
    steps = []
    if not os.path.exists(os.path.join(ROOT, "build", "release", "build.ninja")):
        steps.append(["cmake", "--preset", "release"])
    steps.append(["cmake", "--build", "--preset", "release", "--target", "nodeheap_bench",
                  "classheap_bench"])
    for step in steps:
        done = subprocess.run(step, cwd=ROOT, capture_output=True, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout + done.stderr)
            print("compare.py: building the Release programs failed: %s" % " ".join(step),
                  file=sys.stderr)
            sys.exit(1)


class Progress:
    """One updating line on stderr, only when stderr is a terminal."""

    def __init__(self, total_runs):
        self.enabled = sys.stderr.isatty()
        self.total = total_runs
        self.done = 0
        self.started = time.monotonic()

    def step(self, round_text):
        self.done += 1
        if not self.enabled:
            return
        elapsed = time.monotonic() - self.started
        left = elapsed / self.done * (self.total - self.done)
        sys.stderr.write("\r%s, run %d/%d, about %d s left   " % (round_text, self.done,
                                                                self.total, round(left)))
        sys.stderr.flush()

    def finish(self):
        if self.enabled:
            sys.stderr.write("\r" + " " * 60 + "\r")
            sys.stderr.flush()


def measure(args, programs):
    document = {
        "schema": SCHEMA,
        "created": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "programs": dict(zip(LABELS, programs)),
        "settings": {"rounds": args.rounds, "warmup_rounds": 1, "order": "ABBA/BAAB",
                     "margin_percent": DEFAULT_MARGIN if args.margin is None else args.margin,
                     "cpu": args.cpu, "timeout_seconds": args.timeout},
        "environment": environment(),
        "runs": [],
        "failure": None,
    }
    # Round 0 is the warm-up; measured rounds are numbered from 1.
    schedule = [(0, ("A", "B"))] + [(r, round_order(r - 1)) for r in range(1, args.rounds + 1)]
    progress = Progress(2 * len(schedule))
    try:
        for round_index, order in schedule:
            for label in order:
                record = run_program(document["programs"][label], args.timeout, args.cpu)
                record.update(round=round_index, warmup=round_index == 0, label=label)
                document["runs"].append(record)
                progress.step("warm-up" if round_index == 0 else
                              "round %d/%d" % (round_index, args.rounds))
                if not record["ok"]:
                    document["failure"] = "%s (%s) in %s: %s; stderr: %s" % (
                        label, record["program"],
                        "the warm-up round" if round_index == 0 else "round %d" % round_index,
                        record["error"], record["stderr"].strip() or "(empty)")
                    return document
    except KeyboardInterrupt:
        document["failure"] = "interrupted"
    finally:
        progress.finish()
        document["environment_after"] = {"load_average": load_average()}
    return document


def main(argv=None):
    args = parse_arguments(sys.argv[1:] if argv is None else argv)
    # Settled before anything runs: this may start the tool again under
    # another interpreter.
    plot_error = ensure_matplotlib() if args.plot else None
    if plot_error:
        print("compare.py: no plot will be written: %s" % plot_error, file=sys.stderr)
    if args.mode == "analyze":
        try:
            with open(args.results) as f:
                document = json.load(f)
        except (OSError, ValueError) as error:
            print("compare.py analyze: cannot read %s: %s" % (args.results, error), file=sys.stderr)
            return 2
        if document.get("schema") != SCHEMA:
            print("compare.py analyze: %s is not a %s file" % (args.results, SCHEMA),
                  file=sys.stderr)
            return 2
        if args.margin is not None:
            document["settings"]["margin_percent"] = args.margin
    else:
        programs = args.programs
        if not programs:
            build_release_programs()
            programs = DEFAULT_PROGRAMS
        document = measure(args, [os.path.abspath(p) for p in programs])

    stats = analyze(document["runs"], document["settings"]["margin_percent"] / 100)
    document["analysis"] = stats
    sys.stdout.write(render(document, stats, args.markdown))
    status = 1 if document.get("failure") else 0
    if document.get("failure"):
        print("compare.py: a run failed: %s" % document["failure"], file=sys.stderr)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(json_safe(document), f, indent=1)
    if args.csv:
        write_csv(document, args.csv)
    if args.plot:
        if plot_error:
            print("compare.py: plot not written: %s" % plot_error, file=sys.stderr)
            status = 1
        else:
            plot(document, args.plot)
    return status


if __name__ == "__main__":
    sys.exit(main())
