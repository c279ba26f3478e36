"""The runner's own error, measured two ways, for the README's runner section:

- `simulate`: the default design on simulated noise of known truth
  (heapbench.simulation): how often identical programs are called different
  anywhere in the report, how often real differences are decided and in
  which direction, the rounds used, the intervals' coverage, the drift
  warning's false alarms; beside the old fixed design of 16 rounds.
- `machine`: default comparisons of one Release program against a byte-for-
  byte copy on this machine, several at once on separate CPUs: the share
  whose raw verdicts (before identical code is named) call a difference, the
  rounds used and the wall time of a default run.

Each writes a JSON file of every figure and a Markdown table beside it.
"""

import argparse
import concurrent.futures
import dataclasses
import datetime
import json
import os
import subprocess
import sys
import tempfile
import time

from heapbench import build, export, files, simulation, stats, tables
from heapbench.model import PHASES
from heapbench.vocabulary import Verdict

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
            "created": _now(), "conditions": rows}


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
    compare = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                           "compare.py")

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
    return {"schema": SCHEMA, "kind": "machine", "created": _now(), "program": program,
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


def _now():
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def main(argv=None):
    parser = argparse.ArgumentParser(prog="runner_error.py", description=__doc__.split("\n")[0])
    parser.add_argument("kind", choices=("simulate", "machine"))
    parser.add_argument("--out", required=True, help="the JSON file; its .md goes beside it")
    parser.add_argument("--trials", type=int, default=2000, help="simulated comparisons each")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--comparisons", type=int, default=30, help="machine comparisons")
    parser.add_argument("--cpus", default="", help="CPUs to use at once, as 1,2,3")
    parser.add_argument("--program", help="the program (default: the Release nodeheap_bench)")
    args = parser.parse_args(argv)
    stem = args.out[:-5] if args.out.endswith(".json") else args.out
    files.check({"--out": stem + ".json", "markdown": stem + ".md"})
    if args.kind == "simulate":
        data = simulate(args.trials, args.seed)
        text = simulation_markdown(data)
    else:
        program = args.program or build.release_programs()[0][0]
        cpus = [int(c) for c in args.cpus.split(",") if c] or \
            sorted(os.sched_getaffinity(0))[-4:]
        with tempfile.TemporaryDirectory(prefix="heap-aa-") as folder:
            data = machine(os.path.abspath(program), args.comparisons, cpus, folder)
        text = machine_markdown(data)
    files.write(stem + ".json", json.dumps(data, indent=1, allow_nan=False) + "\n")
    files.write(stem + ".md", text)
    sys.stdout.write(text)
    return 0
