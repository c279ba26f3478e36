"""Does the page cache's copy of a program move its time? One experiment
that changes that one thing: a program against a byte-for-byte copy of
itself, alone on one CPU, in blocks of rounds back to back; before half of
the blocks, drawn at random, both files are dropped from the page cache, so
that the block runs them from new physical pages, and before the other half
they stay where the block before ran them.

If where a program's code lands moved its time, the ratio of the two copies
would step from block to block more across a drop than across a block
boundary that kept them: each drop draws both copies' placements anew. The
time of day, the CPU and whatever else runs on the machine weigh on both
kinds of boundary alike, since the two kinds alternate at random. So the
placement's share of the ratio's variance is half the difference of the
squared steps, beyond what the blocks' own rounds give, and the test of "no
effect" is a randomization test (Fisher) over which boundaries dropped the
copies: exact for the design, whatever the rounds' distribution. The
estimate and its upper bound come from the likelihood of the steps as
normal, each of variance its two blocks' own + a (the drift between blocks)
+ b where the copies were dropped: the bound is the b at which the profile
likelihood ratio, a maximised out, reaches a point of chi-square with one
degree of freedom (Wilks). Wilks is asymptotic, and two dozen steps, the
adjacent ones sharing a block, are far from it: in simulation the one-sided
95% point covered 87% of planted placements, the 99% point 96-98%
(tests/tools/test_page_cache.py), so the 95% bound is read at the 99% point.
(A percentile bootstrap of the steps covered 70-77%.)

The data is the rounds' log ratios of each block, as `measure` records
them; `analysis` is a pure function of that data, and `markdown` renders it.
"""

import math
import os
import random
import statistics
import sys
import time
from typing import Callable, Dict, List, Optional, Sequence, Tuple

from heapbench.accuracy import runner_error
from heapbench.measure import file_pages, process
from heapbench.output import export, render, tables
from heapbench.programs import build
from heapbench.records import files, ranges
from heapbench.statistics import blocks as blocked
from heapbench.statistics import student_t

SCHEMA = "heap-page-cache/1"
PHASE = "DeleteMax"
ROUNDS = 32
BLOCKS = 24
SHUFFLES = 20000
BOUND = 0.95
# The likelihood ratio's point that gives BOUND here (see above): the
# one-sided 99% point of chi-square with one degree of freedom, 2.326^2.
_CHI2_BOUND = statistics.NormalDist().inv_cdf(0.99) ** 2


def drops(blocks: int, seed: int) -> List[bool]:
    """Before which blocks the copies are dropped: the first (each run starts
    from new pages), then half of the other boundaries, drawn at random."""
    boundaries = [i < (blocks - 1) // 2 for i in range(blocks - 1)]
    random.Random(seed).shuffle(boundaries)
    return [True] + boundaries


def measure(program: str, cpu: int, rounds: int, blocks: int, seed: int, folder: str,
            say: Callable[[str], None] = lambda text: None,
            on_block: Callable[[dict], None] = lambda data: None) -> dict:
    """The experiment over two copies of `program` made in `folder`, which
    must be on a disk (the page cache of a file in memory cannot be dropped).
    After every block but the last, `on_block` gets the data so far, marked
    incomplete."""
    compare = os.path.join(build.TOOLS, "compare.py")
    copies = [os.path.join(folder, "%s-%s" % (side, os.path.basename(program)))
              for side in ("a", "b")]
    for copy in copies:
        files.copy(program, copy)
    plan = drops(blocks, seed)
    found: List[dict] = []
    for block, dropped in enumerate(plan):
        before = []
        for copy in copies:
            if dropped:
                left = file_pages.evict(copy)
                if left:
                    raise RuntimeError("dropping %s left %d pages in the page cache: is %s "
                                       "in memory (tmpfs)? Set TMPDIR to a folder on a disk"
                                       % (copy, left, folder))
            before.append(list(file_pages.resident(copy)))
        say("block %d/%d, %s" % (block + 1, blocks, "dropped" if dropped else "kept"))
        out = os.path.join(folder, "block%d.json" % block)
        started = time.monotonic()
        status, said = process.run_tool([sys.executable, compare, "--cpu", str(cpu),
                                         "--rounds", str(rounds), "--json", out, *copies])
        wall = time.monotonic() - started
        if status != 0:
            raise RuntimeError("the comparison of block %d failed: %s"
                               % (block + 1, said.strip()[-500:]))
        logs, measured = runner_error.log_ratios_of(out)
        found.append({"block": block, "dropped": dropped, "pages_before": before,
                      "wall_seconds": wall, "rounds": measured, "log_ratios": logs})
        if block + 1 < blocks:
            on_block(data(program, cpu, rounds, seed, found,
                          "in progress: %d of %d blocks measured" % (len(found), blocks)))
    return data(program, cpu, rounds, seed, found)


def data(program: str, cpu: int, rounds: int, seed: int, found: Sequence[dict],
         incomplete: Optional[str] = None) -> dict:
    result = {"schema": SCHEMA, "created": runner_error.now(), "program": program, "cpu": cpu,
              "rounds_per_block": rounds, "seed": seed, "blocks": list(found)}
    if incomplete:
        result["incomplete"] = incomplete
    return result


def read(data: dict) -> dict:
    """The data with every field the analysis reads checked:
    export.ValidationError names the first that is missing or wrong."""
    top = export.Reader(data, "")
    if top.get("schema", (str,)) != SCHEMA:
        raise export.ValidationError("schema: %r, not %s" % (data.get("schema"), SCHEMA))
    top.get("created", (str,))
    top.get("program", (str,))
    top.get("incomplete", (str,), optional=True)
    top.integer("cpu")
    top.integer("rounds_per_block", minimum=1)
    top.integer("seed", minimum=-ranges.MAX_INTEGER)
    for i, block in enumerate(top.get("blocks", (list,))):
        where = "blocks[%d]" % i
        b = export.Reader(block, where)
        if b.integer("block") != i:
            raise export.ValidationError("%s.block: %r, not %d" % (where, block["block"], i))
        b.get("dropped", (bool,))
        before = b.get("pages_before", (list,))
        if len(before) != 2 or not all(
                isinstance(p, list) and len(p) == 2 and all(
                    isinstance(n, int) and not isinstance(n, bool) and 0 <= n for n in p)
                and p[0] <= p[1] for p in before):
            raise export.ValidationError("%s.pages_before: expected [resident, pages] of each "
                                         "copy, got %r" % (where, before))
        b.number("wall_seconds")
        b.integer("rounds")
        runner_error.check_log_ratios(b.get("log_ratios", (dict,)), where + ".log_ratios")
    return data


def steps(data: dict, phase: str = PHASE) -> List[Tuple[bool, float, float]]:
    """(dropped before the later block, the step of the two blocks'
    estimates, the sum of their own variances) of every boundary between
    two blocks that have an estimate."""
    summaries = [blocked.block_summary(block["log_ratios"][phase]) for block in data["blocks"]]
    found = []
    for i in range(1, len(summaries)):
        before, after = summaries[i - 1], summaries[i]
        if before is None or after is None:
            continue
        found.append((data["blocks"][i]["dropped"], after.estimate - before.estimate,
                      before.variance + after.variance))
    return found


def _log_likelihood(found: Sequence[Tuple[bool, float, float]], a: float, b: float) -> float:
    return -0.5 * sum(math.log(own + a + (b if dropped else 0.0)) +
                      step * step / (own + a + (b if dropped else 0.0))
                      for dropped, step, own in found)


def _maximise(f: Callable[[float], float], high: float) -> Tuple[float, float]:
    """(x, f(x)) of the largest f on [0, high], by golden-section search on
    the square root of x (the variances span orders of magnitude); f is
    taken to have one peak there, as these likelihoods have."""
    ratio = (math.sqrt(5) - 1) / 2
    low, top = 0.0, math.sqrt(high)
    for _ in range(60):
        left, right = top - ratio * (top - low), low + ratio * (top - low)
        if f(left * left) < f(right * right):
            low = left
        else:
            top = right
    x = ((low + top) / 2) ** 2
    best = max((x, 0.0), key=f)
    return best, f(best)


def placement_likelihood(found: Sequence[Tuple[bool, float, float]]
                         ) -> Tuple[float, float]:
    """(estimate, upper 95% bound) of b, the variance a drop adds to a step
    (twice the placement's variance on the log ratio), by profile
    likelihood."""
    high = 4 * max([step * step for _, step, _ in found] + [1e-12])

    def profile(b: float) -> float:
        return _maximise(lambda a: _log_likelihood(found, a, b), high)[1]

    estimate, peak = _maximise(profile, high)
    if peak - profile(high) <= _CHI2_BOUND / 2:
        return estimate, high
    low, top = estimate, high
    for _ in range(60):
        middle = (low + top) / 2
        if peak - profile(middle) > _CHI2_BOUND / 2:
            top = middle
        else:
            low = middle
    return estimate, top


def _difference(found: Sequence[Tuple[bool, float]]) -> Optional[float]:
    """The mean squared step beyond the blocks' own variances across a drop,
    less that across a boundary that kept the copies."""
    dropped = [s for d, s in found if d]
    kept = [s for d, s in found if not d]
    if not dropped or not kept:
        return None
    return sum(dropped) / len(dropped) - sum(kept) / len(kept)


def placement(runs: Sequence[dict], phase: str = PHASE, shuffles: int = SHUFFLES,
              seed: int = 1) -> Optional[Dict[str, float]]:
    """{"sd", "bound", "p"} of the placement's part, from one run of the
    experiment or several of one program pooled: the steps of all of them in
    one likelihood, and the randomization test shuffling each run's drops
    among its own boundaries, as each run drew them. None without a step of
    each kind."""
    measured = [steps(data, phase) for data in runs]
    found = [[(dropped, step * step - own) for dropped, step, own in run] for run in measured]
    difference = _difference([step for run in found for step in run])
    if difference is None:
        return None
    estimate, bound = placement_likelihood([step for run in measured for step in run])
    rng = random.Random(seed)
    labels = [[d for d, _ in run] for run in found]
    at_least = 0
    for _ in range(shuffles):
        for run in labels:
            rng.shuffle(run)
        shuffled = [(d, s) for run, drawn in zip(found, labels)
                    for d, (_, s) in zip(drawn, run)]
        if (_difference(shuffled) or 0.0) >= difference:
            at_least += 1
    return {"sd": math.sqrt(estimate / 2), "bound": math.sqrt(bound / 2),
            "p": (1 + at_least) / (1 + shuffles)}


def analysis(data: dict, phase: str = PHASE, shuffles: int = SHUFFLES, seed: int = 1) -> dict:
    """Every figure of the report, from the recorded log ratios."""
    found = [(dropped, step * step - own) for dropped, step, own in steps(data, phase)]
    summaries = [s for s in (blocked.block_summary(block["log_ratios"][phase])
                             for block in data["blocks"]) if s is not None]
    ratio = None
    if summaries:
        centre, variance, df = blocked.combine(summaries, blocked.own_tau2(summaries))
        spread = student_t.quantile(0.95, df) * math.sqrt(variance)
        ratio = [math.exp(centre), math.exp(centre - spread), math.exp(centre + spread)]
    step_sd: Dict[str, float] = {}
    for name, kind in (("dropped", True), ("kept", False)):
        values = [s for d, s in found if d == kind]
        if values:
            step_sd[name] = math.sqrt(max(0.0, sum(values) / len(values) / 2))
    part = placement([data], phase, shuffles, seed)
    return {"phase": phase, "blocks": len(data["blocks"]),
            "boundaries": {"dropped": sum(d for d, _ in found),
                           "kept": sum(not d for d, _ in found)},
            "kept_not_resident": sum(
                1 for block in data["blocks"][1:] if not block["dropped"] and any(
                    resident < pages for resident, pages in block["pages_before"])),
            "ratio": ratio, "step_sd": step_sd,
            "placement_sd": part["sd"] if part else None,
            "placement_sd_bound": part["bound"] if part else None,
            "p_value": part["p"] if part else None, "shuffles": shuffles}


def markdown(data: dict) -> str:
    found = analysis(data)
    out = ["**Incomplete: %s.**" % data["incomplete"], ""] if data.get("incomplete") else []
    out += ["`%s` against a byte-for-byte copy of itself, alone on CPU %d, in %d blocks of %d "
            "rounds back to back. Before the first block and %d of the %d boundaries after it "
            "(drawn at random, seed %d) both files were dropped from the page cache, so that "
            "the block ran them from new physical pages; across the other %d they stayed. "
            "*Step* is the standard deviation of the %s log ratio's step from one block to "
            "the next, beyond what the blocks' own rounds give (0 where the steps are no "
            "larger than those give); *placement* is the part a drop adds, as a standard "
            "deviation of the log ratio (by maximum likelihood), with its randomization "
            "p-value (%d shuffles) and its %s bound (profile likelihood)."
            % (os.path.basename(data["program"]), data["cpu"], found["blocks"],
               data["rounds_per_block"], found["boundaries"]["dropped"],
               found["boundaries"]["dropped"] + found["boundaries"]["kept"], data["seed"],
               found["boundaries"]["kept"], found["phase"], found["shuffles"],
               render.percent(BOUND)), ""]

    def sd(value: Optional[float]) -> str:
        return "-" if value is None else "%.4f" % value

    ratio = found["ratio"]
    out += tables.markdown(
        ["copy / program", "step, across a drop", "step, pages kept", "placement",
         "p, placement is 0", "placement, %s bound" % render.percent(BOUND)],
        [["-" if ratio is None else "%.4f [%.4f, %.4f]" % tuple(ratio),
          sd(found["step_sd"].get("dropped")), sd(found["step_sd"].get("kept")),
          sd(found["placement_sd"]),
          "-" if found["p_value"] is None else "%.3f" % found["p_value"],
          sd(found["placement_sd_bound"])]])
    if found["kept_not_resident"]:
        out += ["", "Before %d of the blocks that kept the copies, the kernel had dropped some "
                "of their pages itself." % found["kept_not_resident"]]
    return "\n".join(out) + "\n"

