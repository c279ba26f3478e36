"""The runner's own error, measured two ways, for the README's runner section:

- `simulate`: the default design on simulated noise of known truth
  (heapbench.accuracy.simulation): how often identical programs are called different
  anywhere in the report, how often real differences are decided and in
  which direction, the rounds used, the intervals' coverage, the drift
  warning's false alarms; beside the old fixed design of 16 rounds.
- `machine`: default comparisons of one Release program against a byte-for-
  byte copy on this machine, several at once on separate CPUs: the share
  whose raw verdicts (before identical code is named) call a difference, the
  rounds used and the wall time of a default run.
- `corun`: whether the ratio of two different programs moves when other
  comparisons run beside it on the other CPUs (with calibration pairs among
  them), against the same comparison alone, in alternating blocks; and how
  many more rounds an hour the crowded machine gives.

Each writes a JSON file of every figure and a Markdown table beside it.
"""

import concurrent.futures
import dataclasses
import datetime
import math
import os
import subprocess
import sys
import time

from heapbench.accuracy import simulation
from heapbench.output import export, render, tables
from heapbench.programs import build
from heapbench.records import files, ranges
from heapbench.records.model import PHASES
from heapbench.records.vocabulary import Verdict
from heapbench.statistics import rank_sum, signed_rank, stats

SCHEMA = "heap-runner-error/1"
NOISE = 0.03
# (name, Insert B/A, DeleteMax B/A, fixed rounds or None for the default)
CONDITIONS = [
    ("identical, default design", 1.0, 1.0, None),
    ("identical, fixed 16 rounds (the former default)", 1.0, 1.0, 16),
    ("DeleteMax 3% faster, default design", 1.0, 0.97, None),
    ("DeleteMax 3% faster, fixed 16 rounds", 1.0, 0.97, 16),
    ("DeleteMax 5% faster, default design", 1.0, 0.95, None),
    ("Insert 3% slower, default design", 1.03, 1.0, None),
    ("both 10% faster, default design", 0.9, 0.9, None),
]


def simulate(trials, seed):
    rows = []
    for index, (name, insert, deletemax, rounds) in enumerate(CONDITIONS):
        started = time.monotonic()
        rates = simulation.rates(insert_ratio=insert, deletemax_ratio=deletemax, noise=NOISE,
                                 trials=trials, seed=seed + index, rounds=rounds)
        rows.append({"condition": name, "insert_ratio": insert, "deletemax_ratio": deletemax,
                     "rounds": rounds, "seconds": time.monotonic() - started,
                     **dataclasses.asdict(rates)})
    return {"schema": SCHEMA, "kind": "simulation", "noise": NOISE, "trials": trials,
            "seed": seed, "seconds_per_round": simulation.SECONDS_PER_ROUND,
            "created": now(), "conditions": rows}


def simulation_markdown(data):
    out = ["Simulated default comparisons: %d trials per condition, log-normal noise of %g%% "
           "per run and phase, %g s per round against the 60 s budget (seed %d)."
           % (data["trials"], 100 * data["noise"], data["seconds_per_round"], data["seed"]), ""]
    header = ["condition", "any difference called", "decided right (the phase that differs)",
              "wrong direction", "all intervals cover", "mean rounds", "drift warnings"]
    rows = []
    for row in data["conditions"]:
        # The phases that differ by 1% or more (Total follows Insert only
        # by a tenth of its ratio).
        differing = [p for p in PHASES if abs(_truth(row, p) - 1) >= 0.01]
        right = ", ".join("%s %.1f%%" % (p, 100 * row["right"][p]) for p in differing) or "-"
        wrong = max(row["wrong"][p] for p in differing) if differing else None
        rows.append([row["condition"], "%.1f%%" % (100 * row["any_difference"]), right,
                     "-" if wrong is None else "%.1f%%" % (100 * wrong),
                     "%.1f%%" % (100 * row["all_covered"]), "%.1f" % row["mean_rounds"],
                     "%.1f%%" % (100 * row["false_drift"])])
    return "\n".join(out + tables.markdown(header, rows)) + "\n"


def _truth(row, phase):
    return simulation.true_ratios(row["insert_ratio"], row["deletemax_ratio"])[phase]


def machine(program, comparisons, cpus, folder):
    """Default comparisons of `program` against a copy, `len(cpus)` at once."""
    copy = os.path.join(folder, "copy-of-" + os.path.basename(program))
    files.copy(program, copy)
    compare = os.path.join(build.TOOLS, "compare.py")

    def one(index):
        cpu = cpus[index % len(cpus)]
        out = os.path.join(folder, "aa-%03d.json" % index)
        started = time.monotonic()
        done = subprocess.run([sys.executable, compare, "--cpu", str(cpu), "--json", out,
                               program, copy], capture_output=True, text=True)
        wall = time.monotonic() - started
        document = export.read_json(out)
        raw = stats.analyze(document.runs, document.settings.margin_percent / 100,
                            sequential_design=document.settings.sequential, identical=None)
        return {"index": index, "cpu": cpu, "exit_status": done.returncode,
                "wall_seconds": wall, "rounds": raw.rounds,
                "verdicts": {p: raw.phases[p].ratio.verdict for p in PHASES},
                "ratios": {p: [raw.phases[p].ratio.median, raw.phases[p].ratio.low,
                               raw.phases[p].ratio.high] for p in PHASES},
                "disturbed_rounds": len(raw.disturbance.disturbed_rounds),
                "involuntary_switches_median": raw.disturbance.median_switches,
                "niced": all(r.niced for r in document.runs),
                "identical_named": document.identical}

    with concurrent.futures.ThreadPoolExecutor(max_workers=len(cpus)) as pool:
        results = list(pool.map(one, range(comparisons)))
    called = [r for r in results if any(Verdict(v).is_difference for v in r["verdicts"].values())]
    return {"schema": SCHEMA, "kind": "machine", "created": now(), "program": program,
            "comparisons": comparisons, "cpus": cpus, "called_different": len(called),
            "results": results}


def machine_markdown(data):
    results = data["results"]
    walls = sorted(r["wall_seconds"] for r in results)
    rounds = sorted(r["rounds"] for r in results)
    verdicts = {}
    for r in results:
        for phase, word in r["verdicts"].items():
            verdicts.setdefault(phase, {}).setdefault(word, 0)
            verdicts[phase][word] += 1
    out = ["%d default comparisons of `%s` against a byte-for-byte copy on this machine, %d at "
           "once on CPUs %s, raw verdicts (identical code not taken into account):"
           % (data["comparisons"], os.path.basename(data["program"]), len(data["cpus"]),
              ",".join(map(str, data["cpus"]))), "",
           "- called different anywhere in the report: %d of %d (%.1f%%)"
           % (data["called_different"], data["comparisons"],
              100 * data["called_different"] / data["comparisons"]),
           "- verdicts: " + "; ".join("%s %s" % (phase, ", ".join(
               "%s %d" % (w, n) for w, n in sorted(words.items())))
               for phase, words in verdicts.items()),
           "- rounds used: median %d, range %d to %d" % (rounds[len(rounds) // 2], rounds[0],
                                                        rounds[-1]),
           "- wall time of a default run: median %.0f s, range %.0f to %.0f s"
           % (walls[len(walls) // 2], walls[0], walls[-1]),
           "- disturbed rounds left out: %d in all; involuntary switches per run, median of "
           "medians %g; raised priority: %s"
           % (sum(r["disturbed_rounds"] for r in results),
              sorted(r["involuntary_switches_median"] or 0 for r in results)[len(results) // 2],
              "yes" if all(r["niced"] for r in results) else "no")]
    return "\n".join(out) + "\n"


# --------------------------------------------------------------------------
# Co-running: does the ratio move when other comparisons run beside it?

# The share of 5% each interval of the co-running report holds at: three
# phases, each against the alone condition twice (the measured CPU's own
# crowded rounds, and every crowded comparison's), and the calibration pairs.
CORUN_INTERVALS = 3 * 3
# Blocks in the order alone, crowded, crowded, alone, ...: a slow drift of
# the machine weighs on both conditions alike.
CORUN_PATTERN = (False, True, True, False)


def log_ratios_of(path):
    """{phase: [log(B/A) of each measured round]} of a runner's file."""
    document = export.read_json(path)
    pairs = stats.paired_rounds(document.runs)
    return {phase: stats.log_ratios(pairs, phase) for phase in PHASES}, len(pairs)


def corunning(programs, cpus, rounds, blocks, folder, say=lambda text: None,
              on_block=lambda data: None):
    """The ratio B/A of `programs` measured on cpus[0] alone, and crowded: with
    a comparison running on every other CPU of `cpus` at the same time, in
    blocks of `rounds` rounds (CORUN_PATTERN). The comparisons beside it are
    of the same two programs on every other CPU, and of B against a
    byte-for-byte copy of B (a calibration pair, whose ratio is 1) on the
    rest, each until the block's measured comparison ends. After every block
    but the last, `on_block` gets the data so far, marked incomplete, so
    that whatever stops the measurement later loses no block."""
    compare = os.path.join(build.TOOLS, "compare.py")
    a, b = programs
    copy = os.path.join(folder, "copy-of-" + os.path.basename(b))
    files.copy(b, copy)
    measured_cpu, beside = cpus[0], cpus[1:]
    # Each comparison's own work keeps off every CPU a program is timed on.
    timed = ",".join(str(cpu) for cpu in cpus)
    found = []
    for block in range(blocks):
        crowded = CORUN_PATTERN[block % len(CORUN_PATTERN)]
        say("block %d/%d, %s" % (block + 1, blocks, "crowded" if crowded else "alone"))
        background = []
        for index, cpu in enumerate(beside if crowded else ()):
            calibration = index % 2 == 1
            pair = (b, copy) if calibration else (a, b)
            out = os.path.join(folder, "block%d-cpu%d.json" % (block, cpu))
            background.append((cpu, calibration, out, subprocess.Popen(
                [sys.executable, compare, "--cpu", str(cpu), "--keep-off", timed,
                 "--rounds", "100000", "--json", out, *pair],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
        out = os.path.join(folder, "block%d-measured.json" % block)
        started = time.monotonic()
        try:
            done = subprocess.run([sys.executable, compare, "--cpu", str(measured_cpu),
                                   "--keep-off", timed, "--rounds", str(rounds), "--json", out,
                                   a, b],
                                  capture_output=True, text=True)
        finally:
            # However the block ends (a signal too), nothing beside it runs on.
            wall = time.monotonic() - started
            for _, _, _, beside_run in background:
                beside_run.terminate()
            for _, _, _, beside_run in background:
                beside_run.wait()
        if done.returncode != 0:
            raise RuntimeError("the measured comparison of block %d failed: %s"
                               % (block + 1, done.stderr.strip()[-500:]))
        logs, measured = log_ratios_of(out)
        beside_found = []
        for cpu, calibration, path, _ in background:
            other, count = log_ratios_of(path)
            beside_found.append({"cpu": cpu, "calibration": calibration, "rounds": count,
                                 "log_ratios": other})
        found.append({"block": block, "crowded": crowded, "wall_seconds": wall,
                      "rounds": measured, "log_ratios": logs, "beside": beside_found})
        if block + 1 < blocks:
            on_block(corunning_data(programs, cpus, rounds, found, "in progress: %d of %d "
                                    "blocks measured" % (len(found), blocks)))
    return corunning_data(programs, cpus, rounds, found)


def corunning_data(programs, cpus, rounds, blocks, incomplete=None):
    """A co-running results file's data, of the blocks measured so far;
    `incomplete` says why they are not all that were planned."""
    data = {"schema": SCHEMA, "kind": "corunning", "created": now(),
            "programs": list(programs), "cpus": list(cpus), "rounds_per_block": rounds,
            "blocks": list(blocks)}
    if incomplete:
        data["incomplete"] = incomplete
    return data


def read_corunning(data):
    """A co-running file's data with every field its report reads checked:
    export.ValidationError names the first that is missing or wrong."""
    top = export.Reader(data, "")
    if top.get("schema", (str,)) != SCHEMA or top.get("kind", (str,)) != "corunning":
        raise export.ValidationError("schema and kind: %r and %r, not %s and corunning"
                                     % (data.get("schema"), data.get("kind"), SCHEMA))
    top.get("created", (str,))
    top.get("incomplete", (str,), optional=True)
    programs = top.get("programs", (list,))
    if len(programs) != 2 or not all(isinstance(p, str) for p in programs):
        raise export.ValidationError("programs: expected the paths of A and B, got %r"
                                     % (programs,))
    cpus = top.get("cpus", (list,))
    if len(cpus) < 2 or not all(isinstance(c, int) and not isinstance(c, bool) and c >= 0
                                for c in cpus):
        raise export.ValidationError("cpus: expected the measured CPU and at least one beside "
                                     "it, got %r" % (cpus,))
    top.integer("rounds_per_block", minimum=1)
    for i, block in enumerate(top.get("blocks", (list,))):
        where = "blocks[%d]" % i
        b = export.Reader(block, where)
        b.integer("block")
        b.get("crowded", (bool,))
        b.number("wall_seconds")
        b.integer("rounds")
        check_log_ratios(b.get("log_ratios", (dict,)), where + ".log_ratios")
        for j, other in enumerate(b.get("beside", (list,))):
            at = "%s.beside[%d]" % (where, j)
            o = export.Reader(other, at)
            o.integer("cpu")
            o.get("calibration", (bool,))
            o.integer("rounds")
            check_log_ratios(o.get("log_ratios", (dict,)), at + ".log_ratios")
    return data


# Far beyond any log ratio two report times give (the longest time against
# the shortest nonzero one "%g" prints is about e^30).
_LARGEST_LOG_RATIO = 60.0


def check_log_ratios(data, where):
    """Checks {phase: [log ratio]}: every phase there, each value a number
    that two report times can give; export.ValidationError names the first
    that is not."""
    r = export.Reader(data, where)
    for phase in PHASES:
        for k, value in enumerate(r.get(phase, (list,))):
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise export.ValidationError("%s.%s[%d]: expected a number, got %r"
                                             % (where, phase, k, value))
            try:
                ranges.number(value, -_LARGEST_LOG_RATIO, _LARGEST_LOG_RATIO)
            except ranges.OutOfRange as error:
                raise export.ValidationError("%s.%s[%d]: %s" % (where, phase, k, error)) from None


def _pooled(data, crowded, where, calibration=False):
    """The rounds' log ratios of one condition, phase by phase: `where` is
    "measured" (the measured CPU's comparison) or "beside" (the comparisons
    on the other CPUs, of the programs or of the calibration pair)."""
    pooled = {phase: [] for phase in PHASES}
    for block in data["blocks"]:
        if block["crowded"] != crowded:
            continue
        sources = [block] if where == "measured" else \
            [other for other in block["beside"] if other["calibration"] == calibration]
        for source in sources:
            for phase in PHASES:
                pooled[phase] += source["log_ratios"][phase]
    return pooled


def corunning_analysis(data):
    """Every figure of the co-running report, from the recorded log ratios."""
    confidence = 1 - 0.05 / CORUN_INTERVALS
    alone = _pooled(data, False, "measured")
    crowded_here = _pooled(data, True, "measured")
    crowded_all = {phase: crowded_here[phase] + values
                   for phase, values in _pooled(data, True, "beside").items()}
    calibration = _pooled(data, True, "beside", calibration=True)
    wall = {crowded: sum(b["wall_seconds"] for b in data["blocks"] if b["crowded"] == crowded)
            for crowded in (False, True)}
    phases = {}
    for phase in PHASES:
        row = {"alone": _centre(alone[phase], confidence),
               "crowded, this CPU": _centre(crowded_here[phase], confidence),
               "crowded, every CPU": _centre(crowded_all[phase], confidence),
               "calibration beside": _centre(calibration[phase], confidence)}
        for name, values in (("this CPU", crowded_here[phase]),
                             ("every CPU", crowded_all[phase])):
            estimate, low, high = rank_sum.shift(alone[phase], values, confidence)
            row["shift, %s" % name] = [math.exp(estimate), math.exp(low), math.exp(high)]
        phases[phase] = row
    rounds = {"alone": len(alone["DeleteMax"]), "crowded, every CPU":
              len(crowded_all["DeleteMax"]) + len(calibration["DeleteMax"])}
    return {"confidence": confidence, "phases": phases, "rounds": rounds,
            "rounds_per_hour": {"alone": 3600 * rounds["alone"] / wall[False] if wall[False]
                                else None,
                                "crowded, every CPU": 3600 * rounds["crowded, every CPU"] /
                                wall[True] if wall[True] else None}}


def _centre(values, confidence):
    """{n, ratio [low, high] (the signed-rank interval), spread (MAD of the log ratios)}."""
    estimate, low, high, _ = signed_rank.estimate_and_interval(values, confidence)
    return {"n": len(values), "ratio": [math.exp(estimate), math.exp(low), math.exp(high)],
            "spread": stats.mad(values)}


def corunning_markdown(data):
    analysis = corunning_analysis(data)
    cpus = data["cpus"]
    a, b = (program_name(program) for program in data["programs"])
    out = ["**Incomplete: %s.**" % data["incomplete"], ""] if data.get("incomplete") else []
    out += ["The ratio %s / %s measured on CPU %d alone, and crowded: with a comparison on each "
           "of CPUs %s at the same time (of the same two programs, or of B against a copy "
           "of itself), in %d blocks of %d rounds (alone, crowded, crowded, alone, ...). "
           "Intervals at %s each (%d intervals, Bonferroni); spread is the MAD of the rounds' "
           "log ratios."
           % (b, a, cpus[0], ",".join(map(str, cpus[1:])),
              len(data["blocks"]), data["rounds_per_block"],
              render.percent(analysis["confidence"]), CORUN_INTERVALS), ""]
    header = ["phase", "condition", "rounds", "B/A", "spread", "crowded / alone"]
    rows = []
    for phase, row in analysis["phases"].items():
        for name in ("alone", "crowded, this CPU", "crowded, every CPU", "calibration beside"):
            centre = row[name]
            shift_key = {"crowded, this CPU": "shift, this CPU",
                         "crowded, every CPU": "shift, every CPU"}.get(name)
            rows.append([phase, name, "%d" % centre["n"], _bracket(centre["ratio"]),
                         "%.3f" % centre["spread"],
                         _bracket(row[shift_key]) if shift_key else "-"])
    out += tables.markdown(header, rows)
    hourly = analysis["rounds_per_hour"]
    out += ["", "Rounds per hour: %s alone, %s with every CPU measuring."
            % tuple("%.0f" % hourly[k] if hourly[k] else "-"
                    for k in ("alone", "crowded, every CPU"))]
    return "\n".join(out) + "\n"


def program_name(program):
    """A program as a build folder names it (build/PRESET/...), whichever
    checkout it was measured in; else its file name."""
    parts = program.split(os.sep)
    if "build" in parts:
        return "`%s`" % "/".join(parts[len(parts) - 1 - parts[::-1].index("build"):])
    return "`%s`" % os.path.basename(program)


def _bracket(triple):
    centre, low, high = triple
    if not (math.isfinite(low) and math.isfinite(high)):
        return "%.4f [no interval]" % centre
    return "%.4f [%.4f, %.4f]" % (centre, low, high)


def now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
