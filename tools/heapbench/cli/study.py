"""The command line of study.py.

Its exit status: 0 when the study ran and every output was written; 1 when a
build, a count or a run failed, or a figure could not be drawn (what was
measured is still saved); 2 for a usage error, an output that cannot be
written or is being written by another study, or a bad results file, in
which case nothing runs; 128 + the signal number when SIGINT, SIGTERM or
SIGHUP stopped it, every pair measured before the signal saved."""

import datetime
import os
import signal
import sys

from heapbench.cli import arguments, batch
from heapbench.measure import counts, process, runner, workers
from heapbench.programs import build
from heapbench.records import files
from heapbench.study import results_file, setups
from heapbench.study.correction import correct
from heapbench.study.design import (ANSWER_STEPS, Axis, DEFAULT_MINUTES, DEFAULT_SETTINGS,
                                    DEFAULT_SETUP_MINUTES, file_kind, MIN_ROUNDS, plan,
                                    QUICK_ROUNDS, QUICK_SETTINGS, SETTINGS)
from heapbench.study.saving import (machine_tag, merge_files, NO_MEMORY, outputs_of,
                                    replicate_files, report_again, RunningFile, shard_stem,
                                    write_outputs)
from heapbench.study.shards import run_on_dask
from heapbench.study.timing import default_workers, run, say


RESULTS_OUT = ("bench", "results")
REPLACING = ("%s exists, and a study is never written over another unless asked: give --out "
             "another folder, or --replace")
QUICK_OUT = ("build", "quick-study")
EVERY_SETTING = "all"

def make_parser():
    parser = arguments.Parser(
        prog="study.py", one_line=True,
        description="Which style is faster, and why: the runner's ladder of one-change pairs "
        "under each compiler setting, timed and counted, its verdicts corrected together.")
    parser.add_argument("--settings", nargs="+", choices=SETTINGS + (EVERY_SETTING,),
                        default=list(DEFAULT_SETTINGS),
                        help="compiler settings (CMake presets) of the style axis, '%s' for "
                             "every compiler and level (default: %s: GCC 12 and Clang 14)"
                             % (EVERY_SETTING, " ".join(DEFAULT_SETTINGS)))
    parser.add_argument("--answer-only", action="store_true",
                        help="time only the answer's pairs: each setting's calibration pair, "
                             "node -> class and steps 1-3 (no unpinned pair, no row across "
                             "settings)")
    parser.add_argument("--axis", choices=[axis.value for axis in Axis], default="style",
                        help="style: the ladder from node to class under each compiler "
                             "setting (the default); setup: allocators, huge pages, linking "
                             "and profile feedback at %s, each against the default build"
                             % setups.BASE_PRESET)
    parser.add_argument("--setups", nargs="+", choices=list(setups.BY_NAME),
                        default=list(setups.AXIS_SETUPS),
                        help="with --axis setup: the setups to time (default: %s; the "
                             "others start the default build another way: more "
                             "environment, no address-space randomisation)"
                             % " ".join(setups.AXIS_SETUPS))
    parser.add_argument("--minutes", type=arguments.positive_minutes, default=None,
                        help="minutes of wall time for the timed rounds, shared out among "
                             "the pairs still unresolved, the widest first (default %g, or "
                             "%g for --axis setup)"
                             % (DEFAULT_MINUTES, DEFAULT_SETUP_MINUTES))
    parser.add_argument("--rounds", type=arguments.whole_number(MIN_ROUNDS), default=None,
                        help="a fixed number of rounds per pair instead of the sequential "
                             "design, at least %d, the fewest that give an interval "
                             "(%d with --quick)" % (MIN_ROUNDS, QUICK_ROUNDS))
    parser.add_argument("--cpu", type=arguments.available_cpu, default=None,
                        help="the CPU every timed run is pinned to (default: the last one); "
                             "with --workers, the first of them")
    parser.add_argument("--workers", type=arguments.whole_number(1), default=None,
                        help="time this many pairs at once, each on a CPU of its own (its two "
                             "programs one after the other on it), on the highest-numbered "
                             "CPUs (default: every CPU but CPUs 0 and 1, at least one)")
    parser.add_argument("--margin", type=arguments.margin_percent,
                        default=runner.DEFAULT_MARGIN_PERCENT,
                        help="margin in percent, drawn for reference (default %g)"
                             % runner.DEFAULT_MARGIN_PERCENT)
    parser.add_argument("--no-counts", action="store_true", help="time only; count nothing")
    parser.add_argument("--quick", action="store_true",
                        help="one setting (gcc-o3), %d rounds per pair: a check that it all "
                             "runs, not a result" % QUICK_ROUNDS)
    parser.add_argument("--out", default=None,
                        help="folder for the results (default bench/results; with --quick, "
                             "build/quick-study)")
    parser.add_argument("--replace", action="store_true",
                        help="write over a results file of the same name (the same day's "
                             "study on this machine, a committed result among them); without "
                             "it such a file is refused")
    parser.add_argument("--report", metavar="STUDY.json.gz",
                        help="run nothing: print the table of a saved study, its error "
                             "control computed again from its runs")
    parser.add_argument("--write", action="store_true",
                        help="with --report: also write the table and figures beside the "
                             "study, over those there")
    parser.add_argument("--shard", type=arguments.shard, metavar="K/N",
                        help="time only the K-th of N shares of the pairs, for N machines "
                             "that run the study at once; merge their files with --merge")
    parser.add_argument("--merge", nargs="+", metavar="STUDY.json.gz",
                        help="run nothing: merge the results files of shards (or of the "
                             "same study on several machines) into one study in --out")
    parser.add_argument("--label", type=arguments.label,
                        help="with --merge: a label the merged file's name ends with "
                             "(...-merged-LABEL.json.gz), so that a merge of other runs of the "
                             "same day is kept beside it")
    parser.add_argument("--replicate", nargs=2, metavar=("A.json.gz", "B.json.gz"),
                        help="run nothing: compare two studies of one plan pair by pair, "
                             "whether each pair's estimates agree and each called difference "
                             "holds in both, and print the comparison")
    parser.add_argument("--carry-from", metavar="MERGED.json.gz",
                        help="with --report or --replicate: read a study of one run with "
                             "the run level this merge of runs measured carried into its "
                             "intervals, so that they are about the next run too (with "
                             "--report, not with --write)")
    parser.add_argument("--dask", metavar="SCHEDULER", type=arguments.scheduler_address,
                        help="run the shards on a Dask cluster, one shard per worker: a "
                             "scheduler's address, or 'local' for --workers worker processes "
                             "here; writes every shard's file and the merged study")
    return parser


def main(argv=None, program=None):
    """study.py's exit status; see the module's text."""
    batch.start()
    parser = make_parser()
    args = parser.parse_args(argv)
    # A quick study is a check that the study runs, not a result: it is kept
    # out of bench/results, and named so that nothing reads it as a study.
    if args.out is None:
        args.out = os.path.join(build.ROOT, *(QUICK_OUT if args.quick else RESULTS_OUT))
    try:
        if args.label and not args.merge:
            parser.error("--label names a merged file: give it --merge")
        if args.carry_from and not (args.report or args.replicate):
            parser.error("--carry-from reads a study again: give it --report or --replicate")
        if args.write and not args.report:
            parser.error("--write writes a report's files: give it --report")
        if args.write and args.carry_from:
            parser.error("--write writes the study's own reading: give --carry-from without it")
        if args.report:
            return report_again(args.report, args.carry_from, args.write)
        if args.merge:
            return merge_files(args.merge, args.out, args.replace, args.label)
        if args.replicate:
            return replicate_files(*args.replicate, carry_from=args.carry_from)
    except MemoryError:  # the files read are the caller's: say so, as of any bad input
        say("out of memory: reading the studies %s" % NO_MEMORY)
        return 2
    if args.dask and args.shard:
        parser.error("--dask runs every shard: give it no --shard")
    axis = Axis(args.axis)
    if EVERY_SETTING in args.settings:
        args.settings = list(SETTINGS)
    # A setting or setup named twice is one: timing its pairs twice would
    # make one comparison two hypotheses and two rows.
    args.settings = list(dict.fromkeys(args.settings))
    args.setups = list(dict.fromkeys(args.setups))
    if args.answer_only and axis is Axis.SETUP:
        parser.error("--answer-only is of the style axis: the setup axis has no ladder")
    args.steps = ANSWER_STEPS if args.answer_only else None
    if args.quick:
        args.settings = list(QUICK_SETTINGS)
        args.rounds = args.rounds or QUICK_ROUNDS
    if axis is Axis.SETUP:
        if setups.DEFAULT.name not in args.setups:
            args.setups.insert(0, setups.DEFAULT.name)  # every setup is read against it
        args.settings = args.setups
    if args.minutes is None:
        args.minutes = DEFAULT_SETUP_MINUTES if axis is Axis.SETUP else DEFAULT_MINUTES
    if not args.no_counts and counts.valgrind_missing():
        parser.error(counts.valgrind_missing() + "; or pass --no-counts")
    available = os.sched_getaffinity(0)
    if args.workers is None:
        args.workers = default_workers(available)
    if args.workers > len(available):
        parser.error("--workers %d: this process may use only %d CPUs"
                     % (args.workers, len(available)))
    cpus = workers.last_cpus(args.workers, available)
    if args.cpu is not None:
        cpus = [args.cpu] + [cpu for cpu in cpus if cpu != args.cpu][:args.workers - 1]
    args.cpus = cpus
    kind = "quick" if args.quick else file_kind(axis.value, args.settings)
    stem = os.path.join(args.out, "%s-%s-%s" % (kind, datetime.date.today().isoformat(),
                                                machine_tag()))
    if args.shard:
        stem = shard_stem(stem, *args.shard)
    # A quick study is no result, and is kept under build/: it may go over the last.
    args.replace = args.replace or args.quick
    if not args.replace:
        refuse_replacing(parser, stem + results_file.SUFFIX)
    if args.dask:
        from heapbench.output import matplotlib_env
        from heapbench.study import engine
        # Under a python3 that has Dask, and matplotlib for the figures too where one has both.
        if not matplotlib_env.ensure_modules(("distributed", "matplotlib")):
            matplotlib_env.ensure_modules(("distributed",))
        missing = engine.engine_missing()
        if missing:
            parser.error(missing)
        return run_on_dask(args, argv if argv is not None else sys.argv[1:], stem,
                           program or os.path.join(build.ROOT, "tools", "study.py"))
    made = []
    try:
        made = files.make_folder(args.out, "--out")
        outputs = outputs_of(stem)
    except files.OutputError as error:
        files.remove_folders(made)
        parser.error(str(error))
    from heapbench.output import matplotlib_env
    plot_error = matplotlib_env.ensure_matplotlib()
    count = (len(setups.plan(args.settings)) if axis is Axis.SETUP
             else len(plan(args.settings, args.steps)))
    say("%d %s%s, %d pairs: about %.0f minutes" % (
        len(args.settings), "setup" if axis is Axis.SETUP else "setting",
        "" if len(args.settings) == 1 else "s", count,
        (count * 2.2 * (args.rounds + 1) / 60 / len(cpus) if args.rounds else args.minutes)
        + 5))
    previous = process.handle_stopping_signals()
    try:
        with outputs:
            if not args.replace and os.path.lexists(stem + results_file.SUFFIX):
                say(REPLACING % (stem + results_file.SUFFIX))
                return 2
            return _run_and_save(args, axis, stem, plot_error)
    except files.OutputError as error:  # another study holds the lock
        say(str(error))
        return 2
    finally:
        process.restore_signals(previous)
        files.remove_folders(made)  # those still empty: stopped before a pair was saved


def refuse_replacing(parser, path):
    """Refuses, as a usage error, a results file that stands at `path`: as
    one that another study is writing, if it is, else as one not replaced
    unless asked."""
    if not os.path.lexists(path):
        return
    lock = files.Lock(path)
    try:
        lock.acquire()
    except files.OutputError as error:
        parser.error(str(error))
    lock.release()
    parser.error(REPLACING % path)


def _run_and_save(args, axis, stem, plot_error):
    running = RunningFile(stem + results_file.SUFFIX, whole_saves=args.shard is not None)
    try:
        return _run_and_keep(args, axis, stem, plot_error, running)
    finally:
        running.close()  # a journal left by a failed save stays, for --report


def _run_and_keep(args, axis, stem, plot_error, running):
    from heapbench.study import report as study_report
    kept = []

    def save_stage(study, results, index):
        # Kept before it is written: a signal that comes while the first
        # stage is being saved still finds the study to save whole.
        kept[:] = [study]
        running.stage(study, results, index)

    def save(study):
        correct(study)
        running.whole(study)

    def save_what_was_kept(why):
        """Saves the pairs measured so far, with `why` they are all; no
        second signal interrupts that."""
        if not kept:
            say("%s before any pair was measured: nothing saved" % why)
            return
        for signum in process.STOPPING_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        study = kept[0]
        timed = sum(1 for pair in study.pairs if pair.timed)
        study.incomplete = "%s after %d pairs (%d timed)" % (why, len(study.pairs), timed)
        try:
            save(study)
            write_outputs(study, stem, plot_error)
        except OSError as error:
            say("could not save the study: %s" % error)
            return
        say("%s: the %d pairs measured are kept in %s%s (report them again with "
            "--report)" % (why, len(study.pairs), stem, results_file.SUFFIX))

    try:
        study = run(build.ROOT, args.settings, args.cpus, args.margin, rounds=args.rounds,
                    minutes=args.minutes, with_counts=not args.no_counts, axis=axis,
                    on_pair=save_stage, shard=args.shard, steps=args.steps)
    except process.STOPPED as interruption:
        signum = process.signal_of(interruption)
        save_what_was_kept("interrupted by %s" % process.signal_name(signum))
        return process.exit_status_of(signum)
    except (build.MissingTool, build.BuildFailed, counts.CountError, RuntimeError) as error:
        say(str(error))
        save_what_was_kept("stopped by a failure")
        return 1
    except OSError as error:  # a save after a pair (a full disk, say): the last one stands
        say("could not save %s%s: %s; it and its journal hold every stage saved before"
            % (stem, results_file.SUFFIX, error.strerror or error))
        return 1
    try:
        save(study)
        write_outputs(study, stem, plot_error)
    except OSError as error:
        say("could not write the results: %s" % error)
        return 1
    sys.stdout.write(study_report.markdown(study))
    say("wrote %s%s, .md%s in %.0f minutes" % (
        stem, results_file.SUFFIX, "" if plot_error else ", .png and -headline.png",
        study.seconds / 60))
    return 1 if plot_error else 0
