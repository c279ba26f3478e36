"""The files a study writes: its results file while it runs (RunningFile)
and beside it the table and the figures, their names and their locks;
writing them again from a saved study (--report); and merging saved
studies into one (--merge)."""

import datetime
import os
import sys

from heapbench.measure.environment import environment
from heapbench.records import files, journal
from heapbench.study.correction import carried_levels, correct
from heapbench.study.design import file_kind, pair_blocks, SCHEMA
from heapbench.study import results_file
from heapbench.study.results_file import to_json
from heapbench.study.timing import say


def write_outputs(study, stem, plot_error):
    """The table, and unless matplotlib is missing, the figures, beside the
    results file's stem."""
    from heapbench.study import report as study_report
    files.write(stem + ".md", study_report.markdown(study))
    if plot_error:
        say("figures not written: %s" % plot_error)
        return
    study_report.plot(study, stem + ".png")
    study_report.headline(study, stem + "-headline.png")


class RunningFile:
    """The results file of a study that is running, at `path`: written whole
    at its first stage, each stage after it a line appended to the journal
    beside it (results_file.journal_entry), so that the study's own work
    between its runs does not grow with what it has measured; whole again
    by `whole`, at the end or when it is stopped, which lets the journal go.

    With `whole_saves`, every stage writes the whole file instead: a shard
    run by the engine, which hands each save of the file on to its client as
    it stands."""

    def __init__(self, path, whole_saves=False):
        self.path, self.whole_saves = path, whole_saves
        self.lines = journal.Lines(path)
        self.runs = {}  # pair's index -> how many of its runs are saved

    def stage(self, study, results, index):
        """Saves the stage of results[index] just measured; OSError when it
        cannot, and the saves before it stand."""
        if self.whole_saves:
            files.write(self.path, to_json(study))
            return
        if self.lines.handle is None:
            files.write(self.path, to_json(study))
            self.lines.open(results_file.journal_header(study, results))
        line, runs = results_file.journal_entry(study, results, index, self.runs.get(index, 0))
        self.lines.append([line])
        self.runs[index] = runs

    def whole(self, study):
        """Writes the whole study, then lets the journal go."""
        files.write(self.path, to_json(study))
        self.close(remove=True)

    def close(self, remove=False):
        self.lines.close(remove)


def shard_stem(stem, k, n):
    """Where the k-th shard of n of the study at `stem` is written."""
    return "%s-shard-%d-of-%d" % (stem, k, n)


def outputs_of(stem, inputs=(), results=True, shards=0):
    """The files a study writes at `stem`, its results file among them
    unless `results` is False, and the files of its `shards` beside it:
    checked, and ready to be locked."""
    paths = {"results": stem + results_file.SUFFIX} if results else {}
    paths.update({"table": stem + ".md", "figure": stem + ".png",
                  "headline figure": stem + "-headline.png"})
    paths.update({"shard %d" % k: shard_stem(stem, k, shards) + results_file.SUFFIX
                  for k in range(1, shards + 1)})
    return files.Outputs(paths, inputs)


# What tells two machines apart in a study's record, beside the model's name.
SAME_MACHINE = ("cpu_family", "cpu_model_number", "cpu_stepping")


def carry_refused(merge, merge_path, study, study_path):
    """Why the run level of the merge at `merge_path` may not be carried
    into `study`, or None: a level measured on other machines says nothing
    of this one's, and a pair of a setting the merge did not time would get
    the pooled level of other settings' pairs as if it were its own."""
    mine, theirs = study.machine or {}, merge.machine or {}
    models = {theirs.get("cpu_model")} | {
        machine.get("cpu_model") for pair in merge.pairs if pair.timed
        for machine, _ in pair_blocks(pair, theirs) if machine}
    differ = []
    if mine.get("cpu_model") not in models:
        differ.append("its runs were on %s, this study's on %s" % (
            ", ".join(sorted(str(model) for model in models)), mine.get("cpu_model")))
    else:
        differ = ["%s %s there, %s here" % (key, theirs[key], mine[key]) for key in SAME_MACHINE
                  if mine.get(key) is not None and theirs.get(key) is not None
                  and mine[key] != theirs[key]]
    if differ:
        return ("--carry-from %s was measured on other machines (%s), so its run level is "
                "not %s's" % (merge_path, "; ".join(differ), study_path))
    missing = sorted({pair.setting for pair in study.pairs if pair.timed}
                     - {pair.setting for pair in merge.pairs if pair.timed})
    if missing:
        return ("--carry-from %s timed no pair of %s, which %s times: its level is not "
                "theirs" % (merge_path, ", ".join(missing), study_path))
    return None


def carried_from(path):
    """((correction.carried_levels of the merge at `path`, that merge),
    None), or (None, the one line that says why it gives none); (None,
    None) without a path."""
    if not path:
        return None, None
    loaded, why = load_study(path)
    if loaded is None:
        return None, why
    if loaded.study.schema != SCHEMA:
        return None, "%s: schema %s; a run level is carried from %s studies only" % (
            path, loaded.study.schema, SCHEMA)
    try:
        found = carried_levels(loaded.study)
    except ValueError as error:
        return None, "cannot read %s: %s" % (path, error)
    if not found:
        return None, "%s: no pair of several runs, so no run level to carry" % path
    return (found, loaded.study), None


def report_again(path, carry_from=None, write=False):
    """Reads a saved study and prints its table; a study of the current
    schema has its error control computed again from its runs. With `write`,
    its table and figures beside it are written again too. With
    `carry_from` (a merge), the run level it measured is carried into the
    study's intervals (the files beside the study stay as its own reading
    made them)."""
    from heapbench.output import matplotlib_env
    from heapbench.study import report as study_report
    carried, why = carried_from(carry_from)
    if why:
        say(why)
        return 2
    loaded, why = load_study(path)
    if loaded is None:
        say(why)
        return 2
    study = loaded.study
    carried, why = _levels_for(carried, carry_from, study, path)
    if why:
        say(why)
        return 2
    try:
        if study.schema == SCHEMA:
            correct(study, carried=carried)
    except ValueError as error:
        say("cannot read %s: %s" % (path, error))
        return 2
    if not write:
        sys.stdout.write(study_report.markdown(study))
        return 0
    stem = results_file.stem_of(path)
    try:
        outputs = outputs_of(stem, [path], results=False)
    except files.OutputError as error:
        say(str(error))
        return 2
    plot_error = matplotlib_env.ensure_matplotlib()
    try:
        with outputs:
            write_outputs(study, stem, plot_error)
    except OSError as error:
        say("%s: %s" % ("not written" if isinstance(error, files.OutputError)
                        else "could not write the table or figures", error))
        return 2 if isinstance(error, files.OutputError) else 1
    sys.stdout.write(study_report.markdown(study))
    return 1 if plot_error else 0


def save_merged(studies, names, stem, digests):
    """Merges `studies`, writes the merged study and its table and figures
    at `stem`, whose outputs the caller holds locked: the exit status. The
    merged file refers to its inputs (`names`, whose files' SHA-256 are
    `digests`) instead of copying their runs."""
    from heapbench.output import matplotlib_env
    from heapbench.study import merge, report as study_report
    try:
        merged = merge.merge(studies, names)
    except (ValueError, merge.MergeError) as error:
        say("cannot merge: %s" % error)
        return 2
    # Both ends with their links followed, as the reader finds them: from
    # the merged file's real folder to each input's real file.
    folder = os.path.realpath(os.path.dirname(os.path.abspath(stem)))
    merged.settings["sources"] = [
        {"path": os.path.relpath(os.path.realpath(name), folder), "sha256": digest}
        for name, digest in zip(names, digests)]
    plot_error = matplotlib_env.ensure_matplotlib()
    try:
        files.write(stem + results_file.SUFFIX, to_json(merged))
        write_outputs(merged, stem, plot_error)
    except OSError as error:
        say("not written: %s" % error)
        return 2 if isinstance(error, files.OutputError) else 1
    sys.stdout.write(study_report.markdown(merged))
    say("merged %d files (%d pairs, on %s) into %s%s"
        % (len(studies), len(merged.pairs), study_report.describe_machines(merged), stem,
           results_file.SUFFIX))
    if merged.incomplete:
        say("the merged study is incomplete: %s" % merged.incomplete)
    return 1 if plot_error or merged.incomplete else 0


def merge_files(paths, out, replace=False, label=None):
    """study.py --merge: reads every file, merges them into --out, its name
    ending in `label` where one is given; a merged study of the same name
    is replaced only when `replace` says so."""
    studies, digests = [], []
    for path in paths:
        loaded, why = load_study(path)
        if loaded is None:
            say(why)
            return 2
        studies.append(loaded.study)
        digests.append(loaded.sha256)
    tag = "-".join(sorted({machine_tag_of(s.machine) for s in studies}))
    # Named by the day of its newest input, as a run is by its own: merged
    # again later, the same runs make the same file.
    day = max(s.created[:10] for s in studies) or datetime.date.today().isoformat()
    stem = os.path.join(out, "%s-%s-%s-merged%s" % (
        file_kind(studies[0].settings.get("axis"),
                  [s for study in studies for s in study.settings.get("settings", [])]), day, tag,
        "-" + label if label else ""))
    made = []
    try:
        made = files.make_folder(out, "--out")
        outputs = outputs_of(stem, paths)
        with outputs:
            if not replace and os.path.lexists(stem + results_file.SUFFIX):
                say("%s%s exists, and a merge is never written over it unless asked: give "
                    "--out another folder, or --replace" % (stem, results_file.SUFFIX))
                return 2
            return save_merged(studies, paths, stem, digests)
    except files.OutputError as error:  # refused, or another study holds the lock
        say(str(error))
        return 2
    finally:
        files.remove_folders(made)  # those still empty: nothing was written


def replicate_files(first, second, carry_from=None):
    """study.py --replicate: reads both studies, prints how far they agree;
    with `carry_from`, a study of one run carries that merge's run level."""
    from heapbench.study import replication
    carried, why = carried_from(carry_from)
    if why:
        say(why)
        return 2
    studies = []
    for path in (first, second):
        loaded, why = load_study(path)
        if loaded is None:
            say(why)
            return 2
        study = loaded.study
        if study.schema != SCHEMA:
            say("%s: schema %s; only %s studies are compared" % (path, study.schema, SCHEMA))
            return 2
        levels, why = _levels_for(carried, carry_from, study, path)
        if why:
            say(why)
            return 2
        studies.append(correct(study, carried=levels))  # out of memory: study.py's one line
    try:
        found = replication.replicate(*studies)
    except replication.NotComparable as error:
        say("not compared: %s" % error)
        return 2
    sys.stdout.write(replication.markdown(found, (os.path.basename(first),
                                                  os.path.basename(second))))
    if found.partial:
        say("partial: %s" % "; ".join(found.partial))
        return 1
    return 0


def _levels_for(carried, merge_path, study, study_path):
    """(the levels of `carried` (carried_from's) for `study`, None), or
    (None, why they may not be carried into it)."""
    if carried is None:
        return None, None
    levels, merge = carried
    return levels, carry_refused(merge, merge_path, study, study_path)


# Why a file too large for this process was not read.
NO_MEMORY = "needs more memory than this process may have (is its address space limited?)"


def load_study(path):
    """(results_file.Loaded, None) of the study at `path`, or (None, the one
    line that says why it cannot be read)."""
    try:
        return results_file.load(path), None
    except MemoryError:
        return None, "cannot read %s: it %s" % (path, NO_MEMORY)
    except OSError as error:
        return None, "cannot read %s: %s" % (path, error.strerror or error)
    except ValueError as error:
        return None, "cannot read %s: %s" % (path, error)


def machine_tag_of(machine):
    """machine_tag of a recorded machine."""
    words = "".join(c if c.isalnum() else " " for c in (machine.get("cpu_model") or
                                                         "unknown cpu").lower())
    return "-".join(words.split() + ["%d" % (machine.get("cores") or 0), "cores"])


def machine_tag():
    """The machine in a file name: its CPU model and core count, as letters,
    digits and dashes."""
    env = environment()
    return machine_tag_of({"cpu_model": env.cpu_model, "cores": env.cores})
