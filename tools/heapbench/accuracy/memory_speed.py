"""Whether a study's ratios follow the memory's speed: each timed pair's
DeleteMax log ratio by stage against the memory-speed probe its runs were
preceded by (heapbench.statistics.memory_speed), and how well the probe
reads each program's own time, run by run. Computed from a results file's
runs only; the probe is in the files of studies run since it was added.
"""

import dataclasses
import enum
import math
import statistics
from typing import Dict, List, NamedTuple, Optional, Tuple

from heapbench.output import export
from heapbench.records.vocabulary import Phase
from heapbench.statistics import memory_speed, stats
from heapbench.study.correction import documents_of
from heapbench.study.design import pair_blocks, Study
from heapbench.study.merge import fingerprint


class PairSpeed(NamedTuple):
    setting: str
    step: str
    fit: Optional[memory_speed.Fit]
    probed: int  # the runs with a probe
    runs: int  # every run of its rounds


class Programs(NamedTuple):
    """How far the probe reads one label's DeleteMax time, run by run:
    the correlation of the two logs, and the slope of the time's log on the
    probe's."""

    label: str
    runs: int
    correlation: float
    slope: float


def _stages(document) -> Tuple[List[memory_speed.Stage], int, int]:
    by_stage: Dict[Optional[int], Tuple[List[float], List[float]]] = {}
    probed = runs = 0
    for a, b in stats.paired_rounds(document.runs):
        logs, probes = by_stage.setdefault(a.stage, ([], []))
        if a.deletemax and b.deletemax:
            logs.append(math.log(b.deletemax / a.deletemax))
        for run in (a, b):
            runs += 1
            if run.probe_ns:
                probed += 1
                probes.append(math.log(run.probe_ns))
    found = [memory_speed.stage_of(logs, probes) for logs, probes in by_stage.values()]
    return [stage for stage in found if stage is not None], probed, runs


def pair_speeds(study: Study, confidence: float = 0.95) -> List[PairSpeed]:
    """Every timed pair's fit, each of its runs' stages together (a merge's
    pair has the stages of every run it was measured in)."""
    found = []
    for pair in study.pairs:
        if not pair.timed:
            continue
        stages: List[memory_speed.Stage] = []
        probed = runs = 0
        for document in documents_of(pair):
            more, p, r = _stages(document)
            stages += more
            probed, runs = probed + p, runs + r
        found.append(PairSpeed(pair.setting, pair.step, memory_speed.fit(stages, confidence),
                               probed, runs))
    return found


def reference_probe(study: Study) -> Optional[float]:
    """The median probe of every probed run of the study, in ns per load."""
    probes = [run.probe_ns for pair in study.pairs if pair.timed
              for document in documents_of(pair) for run in document.runs
              if run.ok and not run.warmup and run.probe_ns]
    return statistics.median(probes) if probes else None


def _correlation_and_slope(points):
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    syy = sum((y - my) ** 2 for _, y in points)
    sxy = sum((x - mx) * (y - my) for x, y in points)
    if sxx <= 0 or syy <= 0:
        return math.nan, math.nan
    return sxy / math.sqrt(sxx * syy), sxy / sxx


def blocks_fit(documents, confidence: float = 0.95) -> Optional[memory_speed.Fit]:
    """The fit over comparisons each of which is one block (one stage):
    bench/probe_pair.sh's."""
    stages = []
    for document in documents:
        runs = [dataclasses.replace(run, stage=None) for run in document.runs]
        found, _, _ = _stages(dataclasses.replace(document, runs=runs))
        stages += found
    return memory_speed.fit(stages, confidence)


def label_reading(documents) -> List[Programs]:
    """How far the probe reads each label's DeleteMax time in `documents`,
    run by run."""
    found = []
    for label in ("A", "B"):
        points = [(math.log(run.probe_ns), math.log(run.seconds(Phase.DELETEMAX)))
                  for document in documents for run in document.runs
                  if run.ok and not run.warmup and run.label == label and run.probe_ns]
        if len(points) >= 3:
            found.append(Programs(label, len(points), *_correlation_and_slope(points)))
    return found


def blocks_markdown(documents, names, confidence: float = 0.95) -> str:
    """The page of a pair timed in blocks: its fit, and the probe's reading
    of each program's time."""
    fit = blocks_fit(documents, confidence)
    probes = sorted(run.probe_ns for document in documents for run in document.runs
                    if run.ok and not run.warmup and run.probe_ns)
    lines = ["# DeleteMax against the memory's speed, in %d blocks" % len(documents), "",
             "A: `%s`; B: `%s`; files: %s to %s." % (
                 documents[0].programs["A"], documents[0].programs["B"], names[0], names[-1]),
             ""]
    if fit is None or not probes:
        return "\n".join(lines + ["Too few probed blocks for a fit.", ""])
    reference = statistics.median(probes)
    lines += [
        "| blocks | slope (d log ratio / d log probe) | between | rounds | held out, probe | "
        "held out, none | B/A at %.1f ns |" % reference, "|---|---|---|---|---|---|---|",
        "| %d | %.3f [%.3f, %.3f] | %s | %s | %s | %s | %.4f |" % (
            fit.stages, fit.slope, fit.low, fit.high, _percent(fit.between_sd),
            _percent(fit.rounds_sd), _percent(fit.held_out_sd), _percent(fit.plain_held_out_sd),
            math.exp(fit.at(math.log(reference)))), "",
        "The probe across the blocks' runs: %.1f to %.1f ns per load, median %.1f. Run by run, "
        "it reads each program's DeleteMax time as:" % (probes[0], probes[-1], reference), "",
        "| program | runs | correlation of the logs | slope of log time on log probe |",
        "|---|---|---|---|"]
    for reading in label_reading(documents):
        lines.append("| %s | %d | %.3f | %.3f |" % (reading.label, reading.runs,
                                                      reading.correlation, reading.slope))
    lines.append("")
    return "\n".join(lines)


def _percent(value: float) -> str:
    return "%.2f%%" % (100 * value)


def markdown(study: Study, name: str, confidence: float = 0.95) -> str:
    """The study's pairs against the probe, as a Markdown page."""
    reference = reference_probe(study)
    speeds = pair_speeds(study, confidence)
    lines = ["# DeleteMax against the memory's speed: %s" % name, ""]
    if reference is None:
        return "\n".join(lines + ["No run of this study was probed.", ""])
    lines += [
        "Each pair's DeleteMax log ratio (B/A) by stage, fitted on the stage's mean log "
        "memory-speed probe (ns per dependent load over 64 MiB, taken on the run's CPU just "
        "before it). *slope*: d log ratio / d log probe with its %g%% interval; a slope of "
        "0.3 moves the ratio by 0.3 × 10%% = 3%% for memory 10%% slower. *between*: the "
        "stages' spread (sd of the log ratio); *rounds*: what their rounds alone predict; "
        "*held out, probe*: each stage predicted from the others' fit; *held out, none*: "
        "each from the others' mean. *at the reference*: the fitted ratio at the study's "
        "median probe, %.1f ns." % (100 * confidence, reference), "",
        "| setting | pair | stages | slope | between | rounds | held out, probe | "
        "held out, none | at the reference |",
        "|---|---|---|---|---|---|---|---|---|"]
    log_reference = math.log(reference)
    for found in speeds:
        fit = found.fit
        if fit is None:
            lines.append("| %s | %s | too few probed stages (%d of %d runs probed) | | | | | "
                         "| |" % (found.setting, found.step, found.probed, found.runs))
            continue
        lines.append("| %s | %s | %d | %.2f [%.2f, %.2f] | %s | %s | %s | %s | %.3f |" % (
            found.setting, found.step, fit.stages, fit.slope, fit.low, fit.high,
            _percent(fit.between_sd), _percent(fit.rounds_sd), _percent(fit.held_out_sd),
            _percent(fit.plain_held_out_sd), math.exp(fit.at(log_reference))))
    lines.append("")
    return "\n".join(lines)


class Speed(enum.Enum):
    """How a run's speed enters the line its log ratio is fitted on."""

    # log ratio on log A's seconds, as the probe's fit reads it
    LOG_TIME = "log A's time"
    # log ratio on 1 / A's seconds: where both programs' times grow in
    # line with the memory's latency, B's time is a line in A's,
    # B = c + k A, and their ratio k + c / A a line in 1 / A (its log
    # nearly one, over the few tens of percent a pair's ratio moves).
    RECIPROCAL_TIME = "1 / A's time"


class BootSpeed(NamedTuple):
    """One pair's runs across boots against the speed of its A program."""

    setting: str
    step: str
    runs: int
    boots: int
    fit: Optional[memory_speed.Fit]  # over every run, each one point, on log A's time
    held_out: Dict[Speed, Optional[memory_speed.HeldOut]]  # each boot from the others
    boot_of: List[str]  # each run's boot, in the fit's order
    # Each probed stage predicted from the other boots' stages by the probe,
    # and the boot of each
    probed: Optional[memory_speed.HeldOut]
    probed_boot_of: List[str]


def _run_points(document) -> Optional[Dict[Speed, memory_speed.Stage]]:
    """A run's mean DeleteMax log ratio against the speed of its A
    program's DeleteMax, in each form of Speed: the memory's speed as that
    program reads it, which every committed run has, probed or not. None
    with fewer than two rounds."""
    ratios, times = [], []
    for a, b in stats.paired_rounds(document.runs):
        if a.deletemax and b.deletemax:
            ratios.append(math.log(b.deletemax / a.deletemax))
            times.append(a.deletemax)
    speeds = {Speed.LOG_TIME: [math.log(t) for t in times],
              Speed.RECIPROCAL_TIME: [1 / t for t in times]}
    found = {}
    for speed, values in speeds.items():
        point = memory_speed.stage_of(ratios, values)
        if point is None:
            return None
        found[speed] = point
    return found


def boot_speeds(studies: List[Study]) -> List[BootSpeed]:
    """Every timed pair's runs in `studies` (a run in two of them counted
    once), each a point of its boot; a run with no boot id is a boot of its
    own, as the study reads it."""
    by_pair: Dict[Tuple[str, str], List[Tuple[str, Dict[Speed, memory_speed.Stage]]]] = {}
    stages: Dict[Tuple[str, str], List[Tuple[str, memory_speed.Stage]]] = {}
    seen = set()
    for study in studies:
        for pair in study.pairs:
            if not pair.timed:
                continue
            for machine, data in pair_blocks(pair, study.machine):
                mark = fingerprint(data)
                if mark in seen:
                    continue
                seen.add(mark)
                document = export.document_of(data)
                read = _run_points(document)
                boot = (machine or {}).get("boot_id") or "unrecorded, " + document.created
                if read is not None:
                    by_pair.setdefault((pair.setting, pair.step), []).append((boot, read))
                stages.setdefault((pair.setting, pair.step), []).extend(
                    (boot, stage) for stage in _stages(document)[0])
    found = []
    for (setting, step), runs in by_pair.items():
        boots = [boot for boot, _ in runs]
        points = {speed: [run[speed] for _, run in runs] for speed in Speed}
        probed = stages.get((setting, step), [])
        probed_boots = [boot for boot, _ in probed]
        found.append(BootSpeed(setting, step, len(runs), len(set(boots)),
                               memory_speed.fit(points[Speed.LOG_TIME]),
                               {speed: memory_speed.held_out_groups(points[speed], boots)
                                for speed in Speed}, boots,
                               memory_speed.held_out_groups([stage for _, stage in probed],
                                                            probed_boots), probed_boots))
    return found


def _spread(errors: List[float]) -> str:
    """The root mean square of held-out errors, as a percentage."""
    return _percent(memory_speed.root_mean_square(errors))


def _boot_range(errors: List[float], boots: List[str]) -> float:
    """How far the boots' mean errors lie apart: the largest difference
    between two boots' levels, as a log ratio."""
    means = [statistics.fmean(e for e, b in zip(errors, boots) if b == boot)
             for boot in set(boots)]
    return max(means) - min(means)


def boots_markdown(studies: List[Study], names: List[str]) -> str:
    """The page of how each pair's level across boots follows its A
    program's speed."""
    lines = ["# DeleteMax across boots against the speed of the A program", "",
             "From %s. Each run of each pair is one point: its mean DeleteMax log ratio (B/A) "
             "against the mean log of its A program's DeleteMax seconds, the memory's speed as "
             "that program reads it, which every committed run has (the probe is in one boot's "
             "runs only). *slope*: d log ratio / d log A's time over every run, with its 95%% "
             "interval. *held out*: each boot's runs predicted from the other boots alone, by "
             "their line on log A's time, their line on 1 / A's time (where both programs' "
             "times grow in line with the memory's latency, B's time is a line in A's and the "
             "ratio one in 1 / A), or their mean (*none*): the root mean square error over "
             "runs; *boots apart*: how far the boots' mean errors lie apart, the largest "
             "difference between two boots. *probed stages*: the same for each probed stage, "
             "by the other boots' line on its log probe, and by their mean, once two boots "
             "or more have the probe." % ", ".join(names), "",
             "| setting | pair | runs | boots | slope | held out: log time, 1 / time, none | "
             "boots apart: log time, 1 / time, none | probed stages: held out, boots apart "
             "(probe, none) |", "|---|---|---|---|---|---|---|---|"]
    for found in boot_speeds(studies):
        fit = found.fit
        slope = "%.2f [%.2f, %.2f]" % (fit.slope, fit.low, fit.high) if fit else "-"
        probed = found.probed
        if probed is None:
            # held_out_groups needs two probed boots: here there are none or one.
            by_probe = "1 boot probed" if found.probed_boot_of else "no boot probed"
        else:
            by_probe = "%s, %s; %s, %s" % (
                _spread(probed.with_line), _spread(probed.with_mean),
                _percent(_boot_range(probed.with_line, found.probed_boot_of)),
                _percent(_boot_range(probed.with_mean, found.probed_boot_of)))
        held = [each for each in (found.held_out[speed] for speed in Speed) if each is not None]
        if len(held) < len(Speed):
            lines.append("| %s | %s | %d | %d | %s | too few boots | | %s |" % (
                found.setting, found.step, found.runs, found.boots, slope, by_probe))
            continue
        errors = [each.with_line for each in held] + [held[0].with_mean]
        lines.append("| %s | %s | %d | %d | %s | %s | %s | %s |" % (
            found.setting, found.step, found.runs, found.boots, slope,
            ", ".join(_spread(each) for each in errors),
            ", ".join(_percent(_boot_range(each, found.boot_of)) for each in errors), by_probe))
    lines.append("")
    return "\n".join(lines)
