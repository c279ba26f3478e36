"""The command line of runner_error.py: the runner's own error, simulated
(simulate), on this machine (machine) or beside other comparisons (corun),
and whether the page cache's copy of a program moves its time (page-cache),
each written as JSON with its Markdown table beside it
(heapbench.accuracy.runner_error, heapbench.accuracy.page_cache)."""

import json
import os
import signal
import sys
import tempfile

from heapbench.accuracy.runner_error import (corunning, corunning_markdown, machine,
                                             machine_markdown, read_corunning, simulate,
                                             simulation_markdown)
from heapbench.accuracy import page_cache
from heapbench.cli import arguments
from heapbench.measure import process
from heapbench.programs import build
from heapbench.output import export
from heapbench.records import files
from heapbench.study import results_file


def main(argv=None):
    parser = arguments.Parser(
        prog="runner_error.py", one_line=True,
        description="The runner's own error: on simulated noise, on this machine, and beside "
                    "other comparisons.")
    parser.add_argument("kind", choices=("simulate", "machine", "corun", "page-cache"))
    parser.add_argument("--out", required=True, help="the JSON file; its .md goes beside it")
    parser.add_argument("--trials", type=int, default=2000, help="simulated comparisons each")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--comparisons", type=int, default=30, help="machine comparisons")
    parser.add_argument("--cpus", type=arguments.cpu_list, default=None,
                        help="CPUs to use at once, as 1,2,3 (corun: the measured CPU first; "
                             "default: the last one, then every other but CPU 0; page-cache: "
                             "the first alone, default the last one)")
    parser.add_argument("--cpu-count", type=arguments.whole_number(1), default=None,
                        metavar="K", help="instead of --cpus: the K highest-numbered CPUs this "
                                          "process may use (corun: the highest measured), so "
                                          "that one command runs on any machine with K CPUs")
    parser.add_argument("--program", help="machine, page-cache: the program (default: the "
                                           "Release nodeheap_bench)")
    parser.add_argument("--programs", nargs=2, metavar=("A", "B"),
                        help="corun: the two programs (default: the two Release programs)")
    parser.add_argument("--rounds", type=arguments.whole_number(6), default=None,
                        help="corun, page-cache: rounds of each block's measured comparison "
                             "(default 120 and %d)" % page_cache.ROUNDS)
    parser.add_argument("--blocks", type=arguments.whole_number(2), default=None,
                        help="corun: blocks, half alone and half crowded (default 8); "
                             "page-cache: blocks, the copies dropped from the page cache before "
                             "the first and half the others (default %d)" % page_cache.BLOCKS)
    parser.add_argument("--report", action="store_true",
                        help="corun, page-cache: measure nothing; write the table of the --out "
                             "file again")
    args = parser.parse_args(argv)
    # The results file as named (compressed where its name ends in .gz),
    # its table beside it.
    stem = results_file.stem_of(args.out)
    out = args.out if stem != args.out else stem + ".json"
    if args.report and args.kind not in ("corun", "page-cache"):
        parser.error("--report is for corun and page-cache")
    defaults = {"corun": (120, 8), "page-cache": (page_cache.ROUNDS, page_cache.BLOCKS)}
    rounds, blocks = defaults.get(args.kind, (None, None))
    args.rounds = args.rounds or rounds
    args.blocks = args.blocks or blocks
    if args.cpu_count is not None:
        available = os.sched_getaffinity(0)
        if args.cpus is not None:
            parser.error("--cpus and --cpu-count: give one of them")
        if args.cpu_count > len(available):
            parser.error("--cpu-count %d: this process may use only %d CPUs"
                         % (args.cpu_count, len(available)))
        args.cpus = sorted(available, reverse=True)[:args.cpu_count]
    if args.kind == "corun" and not args.report:
        available = sorted(os.sched_getaffinity(0))
        # The measured CPU first, the last one as the study's; CPU 0 is left
        # to the system.
        args.cpus = args.cpus or [available[-1]] + [c for c in available[:-1] if c != 0]
        if len(args.cpus) < 2:
            parser.error("corun needs two CPUs or more, the measured one and one beside it "
                         "for the crowded blocks; it has only CPU %d" % args.cpus[0])
    try:
        outputs = files.Outputs({"markdown": stem + ".md"} if args.report else
                                {"--out": out, "markdown": stem + ".md"},
                                [out] if args.report else [])
    except files.OutputError as error:
        parser.error(str(error))
    if args.report:
        try:
            found = export.parse(export.read_text(out))
            data = page_cache.read(found) if args.kind == "page-cache" else \
                read_corunning(found)
            text = _markdown(args.kind, data)
        except (OSError, ValueError) as error:
            parser.error("cannot read %s: %s" % (out, error))
        with outputs:
            files.write(stem + ".md", text)
        sys.stdout.write(text)
        return 0
    kept = []

    def keep(data):
        """Writes the results so far, and their table. They count as kept
        before they are written: a signal between the two writes leaves the
        file of blocks measured, which the stop then marks incomplete."""
        kept[:] = [data]
        files.write(out, json.dumps(data, indent=1, allow_nan=False) + "\n")
        files.write(stem + ".md", _markdown(args.kind, data))

    def keep_as_stopped(why):
        """Writes the blocks measured so far again, marked with `why` they
        are all; no second signal interrupts that."""
        if not kept:
            say("%s: nothing written" % why)
            return
        for stopping in process.STOPPING_SIGNALS:
            signal.signal(stopping, signal.SIG_IGN)
        data = dict(kept[0], incomplete="%s after %d blocks" % (why, len(kept[0]["blocks"])))
        keep(data)
        say("%s: the %d blocks measured are kept in %s, marked incomplete"
            % (why, len(data["blocks"]), out))

    try:
        with outputs:
            try:
                data = _measure(args, keep)
            except process.STOPPED as interruption:
                signum = process.signal_of(interruption)
                keep_as_stopped("interrupted by %s" % process.signal_name(signum))
                return process.exit_status_of(signum)
            except RuntimeError as error:  # a comparison of a block failed
                say(str(error))
                keep_as_stopped("stopped by a failure")
                return 1
            keep(data)
    except OSError as error:
        say(str(error))
        return 2 if isinstance(error, files.OutputError) else 1
    sys.stdout.write(_markdown(args.kind, data))
    return 0


def say(text):
    print("runner_error.py: %s" % text, file=sys.stderr, flush=True)


def _markdown(kind, data):
    return {"simulate": simulation_markdown, "machine": machine_markdown,
            "corun": corunning_markdown, "page-cache": page_cache.markdown}[kind](data)


def _measure(args, keep):
    """The data of the kind of measurement asked for; a co-running one hands
    every block to `keep` as it is measured."""
    if args.kind == "simulate":
        return simulate(args.trials, args.seed)
    if args.kind == "corun":
        # SIGTERM and SIGHUP stop it as SIGINT does, through the block's
        # clean-up of the comparisons beside the measured one.
        previous = process.handle_stopping_signals()
        try:
            programs = [os.path.abspath(p) for p in
                        (args.programs or build.release_programs()[0])]
            with tempfile.TemporaryDirectory(prefix="heap-corun-") as folder:
                return corunning(programs, args.cpus, args.rounds, args.blocks, folder,
                                 say=say, on_block=keep)
        finally:
            process.restore_signals(previous)
    program = args.program or build.release_programs()[0][0]
    if args.kind == "page-cache":
        cpu = (args.cpus or sorted(os.sched_getaffinity(0))[-1:])[0]
        previous = process.handle_stopping_signals()
        try:
            with tempfile.TemporaryDirectory(prefix="heap-page-cache-") as folder:
                return page_cache.measure(os.path.abspath(program), cpu, args.rounds,
                                          args.blocks, args.seed, folder, say=say,
                                          on_block=keep)
        finally:
            process.restore_signals(previous)
    cpus = args.cpus or sorted(os.sched_getaffinity(0))[-4:]
    with tempfile.TemporaryDirectory(prefix="heap-aa-") as folder:
        return machine(os.path.abspath(program), args.comparisons, cpus, folder)
