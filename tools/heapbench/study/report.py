"""The study's table and figures, from a Study (heapbench.study.design) and
nothing else: what is printed is computed before, and can be printed again
from the results file."""

import math

from heapbench.output import export, render, tables
from heapbench.records.model import COUNT_FIELDS
from heapbench.records.vocabulary import MEASURED_PHASES, Verdict
from heapbench.statistics import stats
from heapbench.study import merge
from heapbench.study.design import calibration_called, LADDER, PHASES, RESOLUTION, resolution, Role

LADDER_STEPS = [step for step, _, _ in LADDER[:4]]  # node -> class, then its three steps
HEADLINE_LABELS = ["node -> class", "1. expand Insert/DeleteMax", "2. class style of Merge",
                   "3. Merge levels into the loops", "calibration (same program twice)"]
# A headline of more settings than this has a panel for each step instead.
HEADLINE_PANELS = 4


def interval(ratio):
    if not ratio.n:
        return "-"
    return "%.3f %s" % (ratio.median, render.bounds(ratio, "[no interval]"))


def describe_design(study):
    settings = study.settings
    if settings.get("allocation"):
        stages = ("of at most %d rounds towards each look" % settings["stage_rounds"]
                  if settings.get("stage_rounds") else "from look to look")
        first = ("the calibration pairs, node -> class and steps 1-3 first, then the widest"
                 if "before the other pairs" in settings["allocation"] else "the widest first")
        only = (" (only the calibration pairs and the steps %s)" % ", ".join(settings["steps"])
                if settings.get("steps") else "")
        return ("each pair sequential (looks after 16, 32, 64, ... rounds, half the error "
                "spent at 256), timed in stages %s within %g minutes: a pair "
                "stops once its DeleteMax interval is within ±%g%%, and its time goes to the "
                "pairs still unresolved, %s%s"
                % (stages, settings["minutes"], 100 * settings.get("resolution", 0.01), first,
                   only))
    if settings.get("budget_seconds"):
        return ("each pair sequential (looks after 16, 32, 64, ... rounds) until its DeleteMax "
                "interval is within ±%g%% or its %.0f s are spent"
                % (100 * settings.get("resolution", 0.01), settings["budget_seconds"]))
    return "%d rounds per pair" % settings["rounds"]


def describe_cpus(study):
    cpus = study.settings.get("cpus") or [study.settings["cpu"]]
    if len(cpus) == 1:
        return "pinned to CPU %s" % cpus[0]
    return ("%d pairs at once on CPUs %s, each pair's two programs on one of them"
            % (len(cpus), ", ".join(map(str, cpus))))


def is_merge(study):
    return bool(study.settings.get("merged"))


def machines_of(study):
    """[(CPU model, cores, host)] of every machine that measured a pair of
    `study`, each once, and the number of boots among them (merge.machines
    records a pair's boot with its machine)."""
    boots = merge.machines(study)
    found = list(dict.fromkeys((machine.get("cpu_model"), machine.get("cores"),
                                machine.get("host")) for machine in boots))
    return found, len(boots)


def describe_machines(study):
    """Every machine of a study, and its boots where a machine has several."""
    found, boots = machines_of(study)
    if not found:
        found = [(study.machine.get("cpu_model"), study.machine.get("cores"),
                  study.machine.get("host"))]
    named = "; ".join("%s (%s cores)%s" % (model, cores, ", host %s" % host if host else "")
                      for model, cores, host in found)
    if len(found) > 1:
        named = "%d machines: %s" % (len(found), named)
    if boots > len(found):
        named += ", %d boots" % boots
    return named


def describe_merge(study):
    """What a merged study is made of, and when its parts ran."""
    inputs = study.settings.get("inputs") or []
    times = sorted(item["created"] for item in inputs if item.get("created"))
    when = " that ran from %s to %s" % (times[0], times[-1]) if times else ""
    return "A merge of %d studies%s, on %s (merged at %s)" % (
        len(inputs), when, describe_machines(study), study.created)


def ran_on(study):
    """The day a study ran: a merge's is that of its newest part."""
    times = [item["created"] for item in study.settings.get("inputs") or []
             if item.get("created")]
    return max(times)[:10] if times else study.created[:10]


def describe_error_control(study):
    control = study.error_control
    if not control:
        # Files of heap-study/1: each pair corrected for its own phases only.
        level = next((p.ratios["DeleteMax"].confidence for p in study.pairs if p.ratios),
                     stats.CONFIDENCE)
        return ("Time B/A, centre [interval at %s each, %s]; not corrected across the study."
                % (render.percent(level), "95% for the three phases of a pair together"
                   if level > stats.CONFIDENCE else "not corrected for the phases"))
    return ("Error control across the whole study: the Benjamini-Hochberg procedure over all "
            "%d hypotheses (each phase of each timed pair, calibration pairs included) called "
            "%d differences, keeping the expected share of false ones among them at most "
            "%s. Every interval is at %s, false-coverage-rate adjusted (Benjamini and "
            "Yekutieli), and a verdict says only what its interval shows."
            % (control["hypotheses"], control["called"],
               render.percent(control["false_discovery_rate"]),
               interval_levels(study)) + describe_blocks(control))


def interval_levels(study):
    """The levels the study's intervals are at, as a reader of their widths
    needs them: each is at 1 - alpha times the share of the look its pair
    stopped at, so above the study's 1 - alpha wherever a pair stopped
    before its last look."""
    control = study.error_control
    study_level = render.percent(control["interval_confidence"])
    levels = sorted({round(r.confidence, 6) for p in study.pairs for r in p.ratios.values()
                     if r.n and r.confidence})
    if not levels or levels == [round(control["interval_confidence"], 6)]:
        return study_level
    low, high = render.percent(levels[0]), render.percent(levels[-1])
    return "%s, 1 - alpha times the share of the look its pair stopped at (alpha %s)" % (
        low if low == high else "%s to %s" % (low, high),
        render.percent(1 - control["interval_confidence"]))


def describe_blocks(control):
    """The levels of variance under the intervals, as correct() measured them."""
    stages, runs = control.get("between_stages_sd"), control.get("between_runs_sd")
    if not stages:
        return ""
    text = (" Each pair is judged at its last look, its rounds in blocks of the stages they "
            "ran in (and of the runs, when studies are merged), each block a random effect "
            "(DerSimonian and Laird), the interval Student's t with the degrees of freedom its "
            "variances were read with, each pair's own level drawn toward the pool by as much "
            "as its blocks leave open (partial pooling): pooled over the pairs, a stage moves "
            "the DeleteMax ratio by %.2f%% beyond its rounds (standard deviation of the log), "
            "Insert by %.2f%%"
            % (100 * stages["DeleteMax"], 100 * stages["Insert"]))
    if runs and any(runs.values()):
        text += ("; a run by %.2f%% and %.2f%%" % (100 * runs["DeleteMax"], 100 * runs["Insert"]))
    boots = control.get("between_boots_sd")
    if boots:
        text += ("; the runs of one boot in a block of their boot, which moves them by %.2f%% "
                 "and %.2f%%" % (100 * boots["DeleteMax"], 100 * boots["Insert"]))
    carried = control.get("carried_run_sd")
    if carried and "DeleteMax" in carried and "Insert" in carried:
        text += ("; a run by %.2f%% and %.2f%%, carried from earlier runs (each pair's own, "
                 "partially pooled), which one run cannot measure"
                 % (100 * carried["DeleteMax"], 100 * carried["Insert"]))
    text += "."
    preempted = (control.get("preemption") or {}).get("DeleteMax")
    if preempted:
        text += (" Each round is read at equal preemption of its two runs: each involuntary "
                 "switch B had more than A raised its DeleteMax log ratio by %.2f%% (± %.2f%%, "
                 "over %d rounds), and is taken out round by round."
                 % (100 * preempted["per_switch"], 100 * preempted["se"], preempted["rounds"]))
    return text


def verdict_cell(pair):
    ratio = pair.ratios["DeleteMax"]
    if pair.role is Role.CALIBRATION:
        called = ratio.verdict.is_difference
        return "CALLED DIFFERENT (a false discovery)" if called else "not called different"
    return "no difference shown" if ratio.verdict == Verdict.INCONCLUSIVE else str(ratio.verdict)


def resolution_cell(pair):
    width = resolution(pair)
    if not math.isfinite(width):
        return "no interval"
    return "±%.1f%%%s" % (100 * width, "" if width <= RESOLUTION else " (not resolved)")


def rounds_cell(pair):
    return "%d" % pair.ratios["DeleteMax"].n


def markdown(study):
    margin = study.settings["margin_percent"]
    out = []
    if study.incomplete:
        out += ["**This study is incomplete: %s.** Its verdicts are corrected over the pairs "
                "it holds." % study.incomplete, ""]
    for pair in calibration_called(study):
        out += ["**The calibration pair of %s was called different**: the same program twice, "
                "so the instrument made up a difference; read every verdict of this study with "
                "that in mind." % pair.setting, ""]
    if is_merge(study):
        out += ["%s; %s, %s; margin ±%g%% drawn for reference; its longest study %.0f minutes."
                % (describe_merge(study), describe_cpus(study), describe_design(study), margin,
                   study.seconds / 60), ""]
    else:
        out += ["Study of %s on %s (%s cores), %s, %s; margin ±%g%% drawn for "
                "reference; %.0f minutes in all." % (
                    study.created, study.machine["cpu_model"], study.machine["cores"],
                    describe_cpus(study), describe_design(study), margin, study.seconds / 60), ""]
    for name, why in sorted(study.settings.get("skipped", {}).items()):
        out += ["Setup %s skipped: %s." % (name, why), ""]
    out += [describe_error_control(study), ""]
    header = ["setting", "step", "rounds", "Insert", "DeleteMax", "Total", "DeleteMax verdict",
              "DeleteMax ±", "Insert instructions", "instructions", "Merge calls", "L1 misses",
              "LL misses"]
    rows = []
    for pair in study.pairs:
        c = (pair.counts or {}).get("DeleteMax", {})
        insert = (pair.counts or {}).get("Insert", {}).get("instructions")
        if not pair.ratios:
            cells = [pair.setting, pair.step, "-"] + ["identical code"] * 3
            cells += ["identical code, not timed (%s)" % pair.identical, "-"]
        elif pair.identical and pair.role is not Role.CALIBRATION:
            # Timed by an older study: what it measures is the runner's error.
            cells = [pair.setting, pair.step, rounds_cell(pair)]
            cells += ["identical code (%s)" % interval(pair.ratios[p]) for p in PHASES]
            cells += ["identical code", resolution_cell(pair)]
        else:
            cells = [pair.setting, pair.step, rounds_cell(pair)]
            cells += [interval(pair.ratios[p]) for p in PHASES]
            cells += [verdict_cell(pair), resolution_cell(pair)]
        cells.append(count_cell(insert))
        cells += [count_cell(c.get(k)) for k, _ in COUNT_FIELDS]
        rows.append(cells)
    out += tables.markdown(header, rows)
    out.append("")
    out.append("Counts are exact B/A from callgrind, of DeleteMax unless named; a dash where a "
               "program could not be counted.")
    out += ["", *resolution_summary(study)]
    if study.settings.get("axis") != "setup":
        out += ["", *shares(study)]
    return "\n".join(out) + "\n"


def spread_of(pair):
    """The spread (MAD) of a timed pair's DeleteMax log ratios, all rounds."""
    if not pair.document:  # a study of the first schema keeps no runs
        return math.nan
    documents = [pair.document] + [other["document"] for other in pair.other_machines]
    logs = []
    for document in documents:
        logs += stats.log_ratios(stats.paired_rounds(export.document_of(document).runs),
                                 "DeleteMax")
    return stats.mad(logs) if logs else math.nan


def resolution_summary(study):
    """Which timed pairs reached ±RESOLUTION in DeleteMax, and for each that
    did not, how far it got, its noise and why it stopped."""
    timed = [p for p in study.pairs if p.ratios and not (p.identical and
                                                         p.role is not Role.CALIBRATION)]
    if not timed:
        return []
    resolved = [p for p in timed if resolution(p) <= RESOLUTION]
    out = ["DeleteMax resolved to ±%g%%: %d of %d timed pairs." % (
        100 * RESOLUTION, len(resolved), len(timed))]
    rows = []
    for pair in timed:
        if pair in resolved:
            continue
        why = (pair.document or {}).get("ended") or "-"
        if why.startswith("DeleteMax resolved to"):
            # Judged resolved within its own run when it stopped; read with
            # every run and level of this study, it is the width beside.
            why = "in its own run, " + why
        rows.append(["%s: %s" % (pair.setting, pair.step), rounds_cell(pair),
                     "±%.2f%%" % (100 * resolution(pair)),
                     count_cell(spread_of(pair)), why])
    if rows:
        out += ["", "Not resolved, with the spread of their rounds' log ratios (MAD) and why "
                "each stopped:", ""]
        out += tables.markdown(["pair", "rounds", "DeleteMax ±", "spread", "stopped"], rows)
    return out


def count_cell(value):
    return "%.3f" % value if value is not None and math.isfinite(value) else "-"


def ladder_of(study, setting):
    """{step: PairResult} of one setting's pairs."""
    return {p.step: p for p in study.pairs if p.setting == setting}


def step_median(pair):
    """A step's DeleteMax ratio: 1 for identical code, which changes nothing."""
    if pair is None:
        return None
    if not pair.ratios:
        return 1.0 if pair.identical else None
    return pair.ratios["DeleteMax"].median


def shares(study):
    """How the ladder's three steps add up to node -> class, per setting."""
    rows = []
    for setting in study.settings["settings"]:
        ladder = ladder_of(study, setting)
        total = ladder.get(LADDER_STEPS[0])
        steps = [step_median(ladder.get(step)) for step in LADDER_STEPS[1:]]
        if total is None or not total.ratios or None in steps:
            continue
        whole = total.ratios["DeleteMax"]
        cells = [setting, interval(whole)]
        for step, median in zip(LADDER_STEPS[1:], steps):
            # Shares of a difference that is not there would be shares of noise.
            share = (" (%+.0f%%)" % (100 * math.log(median) / math.log(whole.median))
                     if whole.verdict.is_difference else "")
            word = " identical code" if not ladder[step].ratios else ""
            cells.append("%.3f%s%s" % (median, word, share))
        rows.append(cells)
    return (["Shares of the ladder (DeleteMax, in log ratio): each step's part of node -> "
             "class, where node -> class is called different.", ""] +
            tables.markdown(["setting", "node -> class", "1. expand ops", "2. class Merge",
                             "3. Merge levels"], rows))


# --------------------------------------------------------------------------
# Figures


def _colour(pair, ratio):
    if pair.role is Role.CALIBRATION:
        return "tab:red" if ratio.verdict.is_difference else "tab:blue"
    return {Verdict.FASTER: "tab:green", Verdict.SLOWER: "tab:red"}.get(ratio.verdict, "tab:grey")


def _bar(axis, y, pair, ratio, marker, size=5, cap=3):
    """A ratio's centre and interval at `y`; with too few rounds for an
    interval at the study's level, the centre alone."""
    bounded = ratio.low > 0 and math.isfinite(ratio.high)
    low, high = (ratio.low, ratio.high) if bounded else (ratio.median, ratio.median)
    colour = _colour(pair, ratio)
    # The interval is the intersection of the pair's looks, and the estimate
    # that of all its rounds: the estimate may lie just outside the interval.
    # Then the interval is drawn whole, and the estimate as a mark beside it.
    centre = min(max(ratio.median, low), high)
    axis.errorbar(centre, y, xerr=[[centre - low], [high - centre]], fmt="none",
                  color=colour, capsize=cap)
    axis.plot(ratio.median, y, marker, ms=size, color=colour)


def _draw(axis, row, pair, phase):
    """One pair's interval on `axis` at `row`, or a hollow mark at 1 for
    identical code."""
    if not pair.ratios:
        axis.plot(1, row, "D", ms=6, mfc="white", color="tab:blue")
        axis.annotate("identical code", (1, row), xytext=(8, -3), textcoords="offset points",
                      fontsize=7, color="tab:blue")
        return
    ratio = pair.ratios[phase]
    if ratio.n:
        _bar(axis, row, pair, ratio, "s" if pair.role is Role.CALIBRATION else "o")


def _caption(study):
    control = study.error_control
    if control:
        levels = [r.confidence for p in study.pairs for r in p.ratios.values()
                  if r.n and r.confidence]
        low, high = (render.percent(min(levels)), render.percent(max(levels))) if levels \
            else (render.percent(control["interval_confidence"]),) * 2
        return "intervals at %s, adjusted over the study's %d hypotheses" % (
            low if low == high else "%s to %s" % (low, high), control["hypotheses"])
    return "intervals not corrected across the study"


def plot(study, path):
    """Every pair of the study, Insert and DeleteMax."""
    from heapbench.output.matplotlib_env import pyplot
    plt = pyplot()
    from heapbench.output.plot import save

    pairs = study.pairs
    margin = study.settings["margin_percent"] / 100
    height = max(4.0, 0.28 * len(pairs) + 1.5)
    figure, axes = plt.subplots(1, 2, figsize=(13, height), sharey=True)
    labels = ["%s | %s" % (p.setting, p.step) for p in pairs]
    rows = list(range(len(pairs)))[::-1]
    for axis, phase in zip(axes, MEASURED_PHASES):
        axis.axvspan(1 - margin, 1 + margin, color="grey", alpha=0.2,
                     label="margin ±%g%%" % (100 * margin))
        axis.axvline(1, color="black", lw=0.8)
        for row, pair in zip(rows, pairs):
            _draw(axis, row, pair, phase)
        axis.set_title("%s: B/A and its interval" % phase)
        axis.set_xlabel("B/A (below 1: B faster)")
        axis.grid(axis="x", alpha=0.3)
    axes[0].set_yticks(rows)
    axes[0].set_yticklabels(labels, fontsize=7)
    axes[1].legend(fontsize=8, loc="lower right")
    figure.suptitle("The study, %s (%s): green B faster, red slower, grey no difference shown; "
                    "squares: calibration pairs" % (ran_on(study), _caption(study)),
                    fontsize=10)
    figure.tight_layout()
    save(figure, path)
    plt.close(figure)


def headline(study, path):
    """The figure to look at first: for each setting, node -> class and the
    three steps it is made of, with the calibration pair beside them; for
    the setup axis, what each setup buys and the style's answer under it."""
    if study.settings.get("axis") == "setup":
        return setup_headline(study, path)
    from heapbench.output.matplotlib_env import pyplot
    plt = pyplot()
    from heapbench.output.plot import save

    settings = study.settings["settings"]
    if len(settings) > HEADLINE_PANELS:
        return settings_headline(study, path)
    margin = study.settings["margin_percent"] / 100
    rows_of = LADDER_STEPS + ["calibration: class against its copy"]
    # One scale for every panel: a 1.5% step and an 8% one look their size.
    figure, axes = plt.subplots(1, len(settings), figsize=(3.6 * len(settings) + 2.4, 3.8),
                                sharey=True, sharex=True, squeeze=False)
    rows = list(range(len(rows_of)))[::-1]
    for axis, setting in zip(axes[0], settings):
        ladder = ladder_of(study, setting)
        _margin(axis, margin)
        axis.axhline(rows[0] - 0.5, color="grey", lw=0.5, ls=":")
        axis.axhline(rows[-1] + 0.5, color="grey", lw=0.5, ls=":")
        for row, step in zip(rows, rows_of):
            if step in ladder:
                _draw(axis, row, ladder[step], "DeleteMax")
        _titled(axis, setting, 10)
    _rows_named(axes[0], rows, HEADLINE_LABELS)
    figure.suptitle("Node style -> class style, DeleteMax, step by step\n(%s; green B faster, "
                    "red slower, grey no difference shown)" % _caption(study), fontsize=9)
    figure.tight_layout()
    save(figure, path)
    plt.close(figure)


def _margin(axis, margin):
    axis.axvspan(1 - margin, 1 + margin, color="grey", alpha=0.15,
                 label="margin ±%g%%" % (100 * margin))
    axis.axvline(1, color="black", lw=0.8)


def _titled(axis, title, size):
    axis.set_title(title, fontsize=size)
    axis.set_xlabel("DeleteMax time B/A")
    axis.grid(axis="x", alpha=0.3)


def _rows_named(panels, rows, labels):
    """The rows' labels on the first of a row of panels, the legend on the last."""
    panels[0].set_yticks(rows)
    panels[0].set_yticklabels(labels, fontsize=8)
    panels[-1].legend(fontsize=7, loc="lower right")


def settings_headline(study, path):
    """The headline of a study of many settings: a panel for each step, a
    row for each setting, so that every compiler is read down one column."""
    from heapbench.output.matplotlib_env import pyplot
    plt = pyplot()
    from heapbench.output.plot import save

    settings = study.settings["settings"]
    margin = study.settings["margin_percent"] / 100
    steps = LADDER_STEPS + ["calibration: class against its copy"]
    figure, axes = plt.subplots(1, len(steps), figsize=(3.3 * len(steps) + 1.6,
                                                        0.32 * len(settings) + 1.6),
                                sharey=True, squeeze=False)
    rows = list(range(len(settings)))[::-1]
    for axis, step, label in zip(axes[0], steps, HEADLINE_LABELS):
        _margin(axis, margin)
        for row, setting in zip(rows, settings):
            pair = ladder_of(study, setting).get(step)
            if pair is not None:
                _draw(axis, row, pair, "DeleteMax")
        _titled(axis, label, 9)
    _rows_named(axes[0], rows, settings)
    figure.suptitle("Node style -> class style, DeleteMax, step by step, under each compiler "
                    "setting\n(%s; green B faster, red slower, grey no difference shown)"
                    % _caption(study), fontsize=9)
    figure.tight_layout()
    save(figure, path)
    plt.close(figure)


def setup_headline(study, path):
    from heapbench.output.matplotlib_env import pyplot
    plt = pyplot()
    from heapbench.output.plot import save

    by_step = {pair.step: pair for pair in study.pairs}
    names = [name for name in study.settings["setups"] if "%s: node" % name in by_step]
    margin = study.settings["margin_percent"] / 100
    figure, (left, right) = plt.subplots(1, 2, figsize=(12, 1.0 + 0.55 * (len(names) + 2)))
    rows = list(range(len(names) + 1))[::-1]
    labels = ["calibration (same program twice)"] + names
    for axis in (left, right):
        axis.axvspan(1 - margin, 1 + margin, color="grey", alpha=0.15,
                     label="margin ±%g%%" % (100 * margin))
        axis.axvline(1, color="black", lw=0.8)
        axis.grid(axis="x", alpha=0.3)
    calibration = by_step.get("calibration: class against its copy")
    if calibration:
        _draw(left, rows[0], calibration, "DeleteMax")
    for row, name in zip(rows[1:], names):
        for offset, style in ((0.15, "node"), (-0.15, "class")):
            pair = by_step["%s: %s" % (name, style)]
            for phase, marker in (("Insert", "^"), ("DeleteMax", "o")):
                ratio = pair.ratios.get(phase)
                if ratio and ratio.n:
                    _bar(left, row + offset + (0.06 if phase == "Insert" else 0), pair, ratio,
                         marker, size=4, cap=2)
        style_pair = by_step.get("node -> class (%s)" % name)
        if style_pair:
            _draw(right, row, style_pair, "DeleteMax")
    default = by_step.get("node -> class (default)")
    if default:
        _draw(right, rows[0], default, "DeleteMax")
    left.set_title("each setup against the default build (upper: node, lower: class;\n"
                   "triangles Insert, circles DeleteMax)", fontsize=9)
    left.set_xlabel("time B/A")
    right.set_title("node -> class under each setup, DeleteMax", fontsize=9)
    right.set_xlabel("DeleteMax time class/node")
    left.set_yticks(rows)
    left.set_yticklabels(labels, fontsize=8)
    right.set_yticks(rows)
    right.set_yticklabels(["default build"] + names, fontsize=8)
    right.legend(fontsize=7, loc="lower right")
    figure.suptitle("What matters besides the style, %s (%s; green B faster, red slower, grey "
                    "no difference shown)" % (study.settings["settings"][0], _caption(study)),
                    fontsize=9)
    figure.tight_layout()
    save(figure, path)
    plt.close(figure)
