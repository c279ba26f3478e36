"""study.py --dask: every shard of a study run on a worker of a Dask cluster
(heapbench.study.engine), each shard's file kept, and the shards merged into
one study: also when a signal or a failing cluster stopped them, from each
shard's last save, the merged study then marked incomplete."""

import hashlib

from heapbench.measure import process
from heapbench.records import files
from heapbench.study.results_file import from_json, SUFFIX
from heapbench.study.saving import outputs_of, save_merged, shard_stem
from heapbench.study.timing import say


# Options a shard run on a worker gets from the engine, not from the user.
ENGINE_OPTIONS = {"--dask": 1, "--out": 1, "--cpu": 1, "--workers": 1, "--shard": 1}


def shard_argv(argv):
    """The user's options, less those the engine sets for each shard."""
    kept, skip = [], 0
    for word in argv:
        if skip:
            skip -= 1
            continue
        name = word.split("=", 1)[0]
        if name in ENGINE_OPTIONS:
            skip = 0 if "=" in word else ENGINE_OPTIONS[name]
            continue
        kept.append(word)
    return kept


def run_on_dask(args, argv, stem, study_py):
    """study.py --dask: every shard on a worker of the cluster, run by the
    program `study_py`, each shard's file kept beside the merged study."""
    try:
        made = files.make_folder(args.out, "--out")
    except files.OutputError as error:
        say(str(error))
        return 2
    try:
        return _run_and_merge(args, argv, stem, study_py)
    finally:
        files.remove_folders(made)  # those still empty: no shard's file was written


def _run_and_merge(args, argv, stem, study_py):
    from heapbench.study import engine
    previous = process.handle_stopping_signals()
    try:
        ran = engine.run_shards(args.dask, args.workers, study_py, shard_argv(argv), say)
    except (engine.EngineMissing, engine.EngineUnreachable) as error:
        say(str(error))
        return 2
    except process.STOPPED as interruption:  # before the shards began
        signum = process.signal_of(interruption)
        say("interrupted by %s before any shard began: nothing measured"
            % process.signal_name(signum))
        return process.exit_status_of(signum)
    finally:
        process.restore_signals(previous)
    studies, names, texts, status = [], [], [], 0
    for outcome in ran.outcomes:
        if outcome.exit_status not in (0, None) and ran.stopped_by is None:
            status = 1
            say("shard %d failed (exit status %d) on worker %s: %s" % (
                outcome.shard, outcome.exit_status, outcome.worker,
                outcome.stderr_tail.strip().splitlines()[-1:] or "no message"))
        if outcome.results is None:
            continue
        try:
            studies.append(from_json(outcome.results))
        except ValueError as error:
            say("shard %d wrote no valid study: %s" % (outcome.shard, error))
            status = 1
            continue
        names.append(shard_stem(stem, outcome.shard, len(ran.outcomes)) + SUFFIX)
        texts.append(outcome.results)
    if ran.failure:
        say(ran.failure)
        status = 1
    if ran.stopped_by is not None:
        status = process.exit_status_of(ran.stopped_by)
    if not studies:
        say("no shard saved a study")
        return status or 1
    try:
        with outputs_of(stem, shards=len(ran.outcomes)):
            for name, text in zip(names, texts):
                files.write(name, text)
            merged = save_merged(studies, names, stem,
                                 [hashlib.sha256(text.encode()).hexdigest() for text in texts])
    except OSError as error:  # refused, another study holds the lock, or a full disk
        say("not written: %s" % error)
        return 2 if isinstance(error, files.OutputError) else 1
    return status or merged
