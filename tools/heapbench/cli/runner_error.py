"""The command line of runner_error.py: the runner's own error, simulated
(simulate), on this machine (machine) or beside other comparisons (corun),
each written as JSON with its Markdown table beside it
(heapbench.accuracy.runner_error)."""

import json
import os
import sys
import tempfile

from heapbench.accuracy.runner_error import (corunning, corunning_markdown, machine,
                                             machine_markdown, simulate, simulation_markdown)
from heapbench.cli import arguments
from heapbench.measure import process
from heapbench.programs import build
from heapbench.records import files


def main(argv=None):
    parser = arguments.Parser(
        prog="runner_error.py",
        description="The runner's own error: on simulated noise, on this machine, and beside "
                    "other comparisons.")
    parser.add_argument("kind", choices=("simulate", "machine", "corun"))
    parser.add_argument("--out", required=True, help="the JSON file; its .md goes beside it")
    parser.add_argument("--trials", type=int, default=2000, help="simulated comparisons each")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--comparisons", type=int, default=30, help="machine comparisons")
    parser.add_argument("--cpus", default="", help="CPUs to use at once, as 1,2,3")
    parser.add_argument("--program", help="the program (default: the Release nodeheap_bench)")
    parser.add_argument("--programs", nargs=2, metavar=("A", "B"),
                        help="corun: the two programs (default: the two Release programs)")
    parser.add_argument("--rounds", type=arguments.whole_number(6), default=120,
                        help="corun: rounds of each block's measured comparison (default 120)")
    parser.add_argument("--blocks", type=arguments.whole_number(2), default=8,
                        help="corun: blocks, half alone and half crowded (default 8)")
    parser.add_argument("--report", action="store_true",
                        help="corun: measure nothing; write the table of the --out file again")
    args = parser.parse_args(argv)
    stem = args.out[:-5] if args.out.endswith(".json") else args.out
    if args.report and args.kind != "corun":
        parser.error("--report is for corun")
    try:
        outputs = files.Outputs({"markdown": stem + ".md"} if args.report else
                                {"--out": stem + ".json", "markdown": stem + ".md"},
                                [stem + ".json"] if args.report else [])
    except files.OutputError as error:
        parser.error(str(error))
    if args.report:
        try:
            with open(stem + ".json") as f:
                data = json.load(f)
            text = corunning_markdown(data)
        except (OSError, ValueError, KeyError, TypeError) as error:
            parser.error("cannot read %s.json: %s" % (stem, error))
        with outputs:
            files.write(stem + ".md", text)
        sys.stdout.write(text)
        return 0
    try:
        with outputs:
            data, text = _measure(args)
            files.write(stem + ".json", json.dumps(data, indent=1, allow_nan=False) + "\n")
            files.write(stem + ".md", text)
    except OSError as error:
        print("runner_error.py: %s" % error, file=sys.stderr)
        return 2 if isinstance(error, files.OutputError) else 1
    except process.STOPPED as interruption:
        signum = process.signal_of(interruption)
        print("runner_error.py: interrupted by %s: nothing written"
              % process.signal_name(signum), file=sys.stderr)
        return process.exit_status_of(signum)
    sys.stdout.write(text)
    return 0


def _measure(args):
    """(the data, its Markdown) of the kind of measurement asked for."""
    if args.kind == "simulate":
        data = simulate(args.trials, args.seed)
        text = simulation_markdown(data)
    elif args.kind == "corun":
        # SIGTERM and SIGHUP stop it as SIGINT does, through the block's
        # clean-up of the comparisons beside the measured one.
        previous = process.handle_stopping_signals()
        programs = [os.path.abspath(p) for p in
                    (args.programs or build.release_programs()[0])]
        available = sorted(os.sched_getaffinity(0))
        # The measured CPU first, the last one as the study's; CPU 0 is left
        # to the system.
        cpus = [int(c) for c in args.cpus.split(",") if c] or \
            [available[-1]] + [c for c in available[:-1] if c != 0]
        with tempfile.TemporaryDirectory(prefix="heap-corun-") as folder:
            data = corunning(programs, cpus, args.rounds, args.blocks, folder,
                             say=lambda text: print("runner_error.py: %s" % text,
                                                    file=sys.stderr, flush=True))
        process.restore_signals(previous)
        text = corunning_markdown(data)
    else:
        program = args.program or build.release_programs()[0][0]
        cpus = [int(c) for c in args.cpus.split(",") if c] or \
            sorted(os.sched_getaffinity(0))[-4:]
        with tempfile.TemporaryDirectory(prefix="heap-aa-") as folder:
            data = machine(os.path.abspath(program), args.comparisons, cpus, folder)
        text = machine_markdown(data)
    return data, text
