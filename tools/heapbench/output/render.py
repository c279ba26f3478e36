"""The comparison's report, as text or Markdown, from a document and its analysis."""

import math
import shlex
import statistics

from heapbench.measure import report_line
from heapbench.measure.environment import warnings_for
from heapbench.measure.runner import RAISED_NICENESS
from heapbench.output import tables
from heapbench.records.escaping import shown
from heapbench.records.model import COUNT_FIELDS, LABELS
from heapbench.records.vocabulary import MEASURED_PHASES, Verdict
from heapbench.statistics import disturbance, sequential
COUNTS_CAVEAT = ("Counts explain a time; they do not predict one: fewer instructions or misses "
                 "can still take longer, when each miss must wait for the one before it.")

# What the report cites of a failed run's output.
EXCERPT_CHARS = 400


def ms(seconds):
    return "%.1f" % (seconds * 1000)


def describe_ratio(ratio, margin):
    word = ratio.verdict
    if word == Verdict.FASTER:
        return "B faster by %.1f%%" % (100 * (1 - ratio.median))
    if word == Verdict.SLOWER:
        return "B slower by %.1f%%" % (100 * (ratio.median - 1))
    if word == Verdict.EQUIVALENT:
        return "equivalent within ±%g%%" % (100 * margin)
    if ratio.more_rounds is None:
        return "inconclusive"
    more = ratio.more_rounds
    return "inconclusive: ~%d more round%s" % (more, "" if more == 1 else "s")


def bounds(ratio, missing):
    """A ratio's interval as "[low, high]", the one way every report writes
    it; `missing` when it has none (too few rounds for its level)."""
    if ratio.n and math.isfinite(ratio.low) and math.isfinite(ratio.high):
        return "[%.3f, %.3f]" % (ratio.low, ratio.high)
    return missing


def table(rows, markdown):
    """`rows` (the header first) as one text."""
    return "\n".join(tables.markdown(rows[0], rows[1:]) if markdown else tables.aligned(rows))


def excerpt(text, total_bytes):
    """`text` cut to EXCERPT_CHARS, saying how much more there was."""
    stripped = text.strip()
    cut = stripped[:EXCERPT_CHARS]
    kept = len(text.encode())
    # A program's own words, escaped: its line breaks and escape sequences
    # could otherwise forge or hide lines of the report.
    cut = shown(cut)
    if len(stripped) > EXCERPT_CHARS or total_bytes > kept:
        cut += " ... (%d bytes in all)" % total_bytes
    return cut


def failed_runs(document):
    return [run for run in document.runs if not run.ok]


def describe_failure(run):
    """The one account of a failed run: who, when, why, and what it wrote."""
    when = "the warm-up round" if run.warmup else "round %d" % run.round
    parts = ["%s (%s) in %s: %s" % (run.label, shown(run.program), when, shown(run.error))]
    if run.stdout_bytes or not (run.error or "").startswith(report_line.NOTHING):
        parts.append("stdout: " + (excerpt(run.output(), run.stdout_bytes) if run.stdout_bytes
                                   else "printed nothing"))
    parts.append("stderr: " + (excerpt(run.stderr, run.stderr_bytes) if run.stderr_bytes
                               else "(empty)"))
    return "; ".join(parts)


def render_counts(document, analysis, markdown=False):
    """The counts table: per operation for A and B, and the exact ratio B/A;
    with the time ratio beside them when the programs were also timed."""
    counts = document.counts
    out = [("### " if markdown else "") + "Counts per operation (callgrind)"]
    rows = [["phase", "measure", "A", "B", "B/A"]]
    for phase in MEASURED_PHASES:
        a, b = counts["A"].phases[phase], counts["B"].phases[phase]
        for field, name in COUNT_FIELDS:
            ratio = b.ratio(field, a)
            rows.append([phase if field == "instructions" else "", name,
                         "%.2f" % a.per_operation(field), "%.2f" % b.per_operation(field),
                         "%.3f" % ratio if math.isfinite(ratio) else "-"])
        if analysis is not None and analysis.rounds:
            time = analysis.phases[phase].ratio
            interval = bounds(time, "no interval")
            rows.append(["", "time (measured)", "", "",
                         "%.3f %s: %s" % (time.median, interval,
                                          describe_ratio(time, document.settings.margin_percent
                                                         / 100))
                         if time.n else "-"])
    out.append(table(rows, markdown))
    out.append("")
    out.append("Simulated caches: %s. Each phase is split at the clock readings." %
               counts["A"].geometry)
    out.append(COUNTS_CAVEAT)
    return "\n".join(out) + "\n"


def render(document, analysis, markdown=False):
    """The whole report: the timed comparison (when rounds ran) and the counts
    (when the programs were counted)."""
    if document.settings.rounds == 0 and document.counts:
        return render_programs(document, markdown) + "\n" + render_counts(document, None,
                                                                          markdown)
    text = render_time(document, analysis, markdown)
    if document.counts:
        text += "\n" + render_counts(document, analysis, markdown)
    return text


def render_programs(document, markdown):
    out = [("### " if markdown else "") + "Programs"]
    for label in LABELS:
        out.append(("- `%s`: `%s`" if markdown else "  %s  %s")
                   % (label, shown(shlex.join(document.command(label))
                                   if document.arguments else document.programs[label])))
    return "\n".join(out) + "\n"


def percent(fraction):
    """95%, 98.3%, 99.58%: as many digits as tell the level apart."""
    text = "%.4g" % (100 * fraction)
    return text + "%"


def describe_design(document):
    settings = document.settings
    if not settings.sequential:
        return "a fixed design of %d rounds" % settings.rounds
    text = ("rounds until every phase is decided, looking after %s rounds, within %g s"
            % (", ".join(str(n) for n in sequential.planned_looks()[:3]) + ", ...",
               settings.budget_seconds))
    if document.ended:
        text += " (%s)" % document.ended
    return text


def describe_priority(document):
    measured = [run for run in document.runs if not run.warmup]
    flags = {run.niced for run in measured}
    if not flags:
        return "No measured run, so no priority to report."
    if flags == {True}:
        return "The programs ran at raised priority (nice %d)." % RAISED_NICENESS
    if flags == {False}:
        return ("The programs ran at normal priority (raising it needs CAP_SYS_NICE, which "
                "root has unless a container takes it away): expect more preemptions.")
    if None in flags:
        return "The programs' priority was not recorded."
    return "Some runs were at raised priority, some not."


def describe_family(analysis):
    phases = len(analysis.phases)
    if phases == 1:
        if analysis.sequential:
            return ("95%% for its one phase: each look spends its share of the 5%% (the look "
                    "after %d rounds %s)." % (analysis.rounds,
                                              percent(1 - analysis.family_confidence)))
        return "95% for its one phase."
    if analysis.sequential:
        how = ("each look spends its share of the 5%% (the look after %d rounds %s), split "
               "over %d phases (Bonferroni); a phase keeps the verdict of the look that "
               "decided it" % (analysis.rounds, percent(1 - analysis.family_confidence),
                               phases))
    else:
        how = "the 5%% split over %d phases (Bonferroni)" % phases
    return "95%% for all phases together: %s." % how


def describe_disturbance(analysis):
    d = analysis.disturbance
    if d is None or not d.recorded:
        return "Disturbance: not recorded (a file saved before runs recorded their resource use)."
    left = len(d.disturbed_rounds)
    return ("Disturbance: involuntary context switches per run, median %g, most %d; rule, fixed "
            "before measuring: %s. %s%s"
            % (d.median_switches, d.max_switches, disturbance.RULE,
               "No round was disturbed." if not left else
               "%d of %d rounds disturbed (%s), left out of the ratios."
               % (left, analysis.rounds, ",".join(map(str, d.disturbed_rounds))),
               describe_left(d)))


def describe_left(d):
    """The runs that left their CPU or priority, each named."""
    if not d.left:
        return ""
    return (" %d runs did not run as started, and their rounds are left out: %s."
            % (len(d.left), "; ".join(d.left)))


def describe_resolution(analysis):
    if analysis.resolution is None:
        return "No interval yet: no difference of any size resolved."
    return "Differences under ±%.1f%% not resolved." % (100 * analysis.resolution)


def describe_memory_speed(document):
    """The memory's speed the measured runs met, from the probe before each
    (heapbench.measure.memory_probe), or None where none was taken: the
    figure to read a study's answer at, for a ratio that follows it."""
    every = sorted(run.probe_ns for run in document.runs if not run.warmup and run.probe_ns)
    if not every:
        return None
    failed = sum(1 for run in document.runs if run.probe_error)
    return ("Memory speed (a dependent load beyond the last-level cache, before each run): "
            "median %.1f ns, runs from %.1f to %.1f ns%s." % (
                statistics.median(every), every[0], every[-1],
                "; %d probes gave no reading" % failed if failed else ""))


def render_time(document, analysis, markdown=False):
    settings = document.settings
    margin = settings.margin_percent / 100
    env = document.environment
    heading = (lambda text: "### " + text) if markdown else (lambda text: text)
    out = []
    if document.identical:
        out.append(("**%s**" if markdown else "%s") % (
            "A and B are identical code (%s): this comparison measures the instrument's error, "
            "and its verdicts can only be equivalent or inconclusive." % document.identical))
        out.append("")
    out.append(render_programs(document, markdown))
    out.append("%d complete round%s in %s order after %d warm-up round; margin ±%g%%; %s"
               % (analysis.rounds, "" if analysis.rounds == 1 else "s", settings.order,
                  settings.warmup_rounds, 100 * margin, describe_design(document)))
    out.append(describe_priority(document))
    out.append("")

    if analysis.rounds:
        rows = [["phase", "prog", "n", "median ms", "min ms", "max ms", "MAD ms",
                 "outlier rounds"]]
        for phase in analysis.phases:
            for label in LABELS:
                s = analysis.phases[phase].summary(label)
                rows.append([phase if label == "A" else "", label, str(s.n), ms(s.median),
                             ms(s.min), ms(s.max), ms(s.mad),
                             ",".join(map(str, s.outlier_rounds)) or "-"])
        out.append(table(rows, markdown))
        out.append("")

        rows = [["phase", "B/A", "interval", "at", "verdict"]]
        for phase in analysis.phases:
            r = analysis.phases[phase].ratio
            if not r.n:
                rows.append([phase, "-", "none (no non-zero times)", "-", Verdict.INCONCLUSIVE])
                continue
            interval = bounds(r, "none (too few rounds)")
            at = percent(r.confidence)
            if r.decided_after:
                at += ", after %d rounds" % r.decided_after
            rows.append([phase, "%.3f" % r.median, interval, at, describe_ratio(r, margin)])
        out.append(table(rows, markdown))
        out.append("")
        out.append(describe_family(analysis))
        out.append(describe_disturbance(analysis))
        if analysis.identical:
            out.append("The code is identical: a difference found here would be the "
                       "instrument's error, so no verdict names one.")
        out.append("")
    else:
        out.append("No complete round: nothing to compare.")
        out.append("")

    load = env.load_average
    out.append(heading("Environment"))
    out.append("CPU: %s; %s cores; governor: %s; load average: %s"
               % (env.cpu_model or "unknown", env.cores or "?", env.governor or "not readable",
                  " ".join("%.2f" % x for x in load) if load else "not readable"))
    speed = describe_memory_speed(document)
    if speed:
        out.append(speed)
    if settings.cpu is not None:
        moved = sum(1 for run in document.runs
                    if not run.warmup and run.left and "CPU" in run.left)
        out.append("Both programs pinned to CPU %d%s." % (
            settings.cpu, "; %d runs left it (see Disturbance)" % moved if moved else ""))
    for warning in warnings_for(document, analysis):
        out.append(("- **warning:** %s" if markdown else "warning: %s") % warning)
    failures = failed_runs(document)
    if failures or document.failure:
        out.append("")
    for run in failures:
        out.append(("**run failed:** %s" if markdown else "RUN FAILED: %s") % describe_failure(run))
    if document.failure and not failures:
        out.append(("**stopped:** %s" if markdown else "STOPPED: %s") % shown(document.failure))
    if analysis.rounds:
        out.append("")
        out.append(describe_resolution(analysis))
    return "\n".join(out) + "\n"
