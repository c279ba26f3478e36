"""The command line of compare.py.

Its exit status: 0 when every run succeeded and every output was
written; 1 when a run failed, or an output (the report, a file, the plot)
could not be written, in which case what was measured is still saved; 2 for
a usage error, a bad results file or a missing build tool, in which case
nothing runs; 128 + the signal number when SIGINT or SIGTERM stopped it.
"""

import argparse
import os
import shlex
import signal
import sys
import time

from heapbench.cli import arguments
from heapbench.measure import counts, process, runner
from heapbench.output import export, matplotlib_env, render
from heapbench.programs import build, identity
from heapbench.records import escaping, files, journal
from heapbench.statistics import sequential, stats

DEFAULT_MARGIN = runner.DEFAULT_MARGIN_PERCENT
DEFAULT_TIMEOUT = runner.DEFAULT_TIMEOUT_SECONDS
COMMANDS = ("run", "analyze")


def add_report_options(parser):
    parser.add_argument("--margin", type=arguments.margin_percent, default=None,
                        help="equivalence margin in percent (default %g)" % DEFAULT_MARGIN)
    parser.add_argument("--json", metavar="FILE",
                        help="write every raw run and metadata (saved after every run)")
    parser.add_argument("--csv", metavar="FILE", help="write every raw run as CSV")
    parser.add_argument("--markdown", action="store_true", help="report as Markdown")
    parser.add_argument("--plot", metavar="FILE",
                        help="plot the distributions and the per-round ratio (PNG or SVG)")


def make_parser():
    parser = arguments.Parser(prog="compare.py",
                              description="Compares two programs, run interleaved many times, "
                                          "phase by phase: the \"Insert: \" / \"DeleteMax: \" "
                                          "report, any \"LABEL: SECONDS\" lines both print, "
                                          "or the whole run's wall time.",
                              epilog="Without a command, 'run' is meant: "
                                     "compare.py [options] [A B]. 'compare.py run --help' "
                                     "lists its options, 'compare.py analyze --help' "
                                     "analyze's.")
    commands = parser.add_subparsers(dest="command", parser_class=arguments.Parser)
    run = commands.add_parser("run", help="run two programs side by side (the default)")
    run.add_argument("programs", nargs="*", metavar="PROGRAM",
                     help="two programs to compare (default: the two Release programs), "
                          "each a path or a command line with its arguments, as a shell "
                          "splits it: \"./a --size 1000\"")
    run.add_argument("--rounds", type=int, default=None,
                     help="a fixed number of measured rounds (default: rounds until every phase "
                          "is decided, within --budget; with --counts, none unless given)")
    run.add_argument("--budget", type=arguments.positive_seconds, default=None,
                     help="seconds of measured rounds the default design may spend (default "
                          "%g)" % sequential.DEFAULT_BUDGET_SECONDS)
    run.add_argument("--counts", action="store_true",
                     help="also run each program once under valgrind and count, per phase and "
                          "operation, instructions, Merge calls and simulated data misses "
                          "(about 30 s)")
    run.add_argument("--cpu", type=arguments.available_cpu,
                     help="pin both programs to this CPU; this tool's own work then runs "
                          "on the other CPUs")
    run.add_argument("--keep-off", type=arguments.cpu_list, default=[], metavar="CPUS",
                     help="CPUs that other comparisons time programs on at the same time, as "
                          "1,2,3: this tool's own work stays off them too")
    run.add_argument("--probe", action=argparse.BooleanOptionalAction, default=None,
                     help="read the memory's speed before each run, on its CPU (a 70 ms "
                          "pointer chase, recorded and reported; built with the project's "
                          "programs): the default for them, not for programs of one's own")
    run.add_argument("--timeout", type=arguments.positive_seconds, default=DEFAULT_TIMEOUT,
                     help="seconds one run may take (default %g)" % DEFAULT_TIMEOUT)
    add_report_options(run)
    analyze = commands.add_parser("analyze", help="report saved results again")
    analyze.add_argument("results", help="a --json file of an earlier run")
    add_report_options(analyze)
    return parser


def parse_arguments(argv):
    parser = make_parser()
    # 'run' is the default command: an argument list that does not start
    # with a command (or asks for help) is the run command's.
    if not argv or argv[0] not in COMMANDS + ("-h", "--help"):
        argv = ["run"] + list(argv)
    args, unknown = parser.parse_known_args(argv)
    sub = parser._subparsers._group_actions[0].choices[args.command]
    if unknown:  # the command's own usage, not the top level's
        sub.error("unrecognized arguments: %s" % " ".join(unknown))
    if args.command == "run":
        if args.rounds is None and args.counts:
            args.rounds = 0
        elif args.rounds is not None and args.rounds < 1:
            sub.error("--rounds must be at least 1")
        if args.budget is not None and args.rounds is not None:
            sub.error("--budget is for the default design; --rounds fixes the rounds")
        if args.counts and args.plot and args.rounds == 0:
            sub.error("--plot needs timed rounds: give --rounds with --counts")
        if len(args.programs) not in (0, 2):
            sub.error("give two programs, or none for the two Release programs")
        args.commands = [_command(sub, program) for program in args.programs]
        args.programs = [command[0] for command in args.commands]
    if args.plot and not args.plot.lower().endswith((".png", ".svg")):
        sub.error("--plot takes a .png or .svg file")
    inputs = args.programs if args.command == "run" else [args.results]
    try:
        args.outputs = files.Outputs({"--json": args.json, "--csv": args.csv,
                                      "--plot": args.plot}, inputs)
    except files.OutputError as error:
        sub.error(str(error))
    return args


class Progress:
    """One updating line on stderr when stderr is a terminal; else (a log, a
    CI job, nohup) one plain line at each planned look, so that a log shows
    a comparison going on. With `total_runs` None (the sequential design)
    it counts the budget down."""

    def __init__(self, total_runs, budget_seconds=None):
        self.terminal = sys.stderr.isatty()
        self.total = total_runs
        self.budget = budget_seconds
        self.done = 0
        self.started = time.monotonic()

    def step(self, round_text):
        self.done += 1
        elapsed = time.monotonic() - self.started
        if self.total is None:
            left = "at most about %d s left" % max(0, round(self.budget - elapsed))
            text = "%s, run %d, %s" % (round_text, self.done, left)
        else:
            left = "about %d s left" % round(elapsed / self.done * (self.total - self.done))
            text = "%s, run %d/%d, %s" % (round_text, self.done, self.total, left)
        if self.terminal:
            sys.stderr.write("\r" + text + "   ")
            sys.stderr.flush()
            return
        rounds = self.done // 2 - 1  # complete rounds after the warm-up's two runs
        if self.done % 2 == 0 and sequential.is_look(rounds):
            say("%d rounds done, %s" % (rounds, left))

    def finish(self):
        if self.terminal:
            sys.stderr.write("\r" + " " * 60 + "\r")
            sys.stderr.flush()


def say(message):
    print("compare.py: %s" % escaping.shown(message), file=sys.stderr)


def write_outputs(args, document, analysis):
    """Writes --json and --csv; returns False when one could not be written."""
    ok = True
    json_path = None if getattr(args, "save_failed", False) else args.json
    saves = getattr(args, "journal", None)

    def write_json(path):
        if saves is not None:
            saves.rewrite(document, analysis)
        else:
            export.write_json(path, document, analysis)

    for path, write in ((json_path, write_json),
                        (args.csv, lambda p: export.write_csv(p, document))):
        if path:
            try:
                write(path)
            except OSError as error:
                say("could not write %s: %s" % (path, error))
                ok = False
    return ok


def write_report(text):
    """Writes the report to stdout; False when stdout is closed or full."""
    if sys.stdout is None:  # started with standard output closed
        say("the report could not be written to standard output: it is closed")
        return False
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
        return True
    except OSError as error:
        # Nothing more may reach the broken stream, not even at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        say("the report could not be written to standard output: %s" % error)
        return False


class Exit(Exception):
    """Ends the command with `status` once its message has been said."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


def built(make):
    """What `make` (a function of heapbench.programs.build) builds; Exit when it cannot."""
    try:
        return make()
    except build.MissingTool as error:
        say(str(error))
        raise Exit(2) from None
    except build.BuildFailed as error:
        sys.stderr.write(str(error) + "\n")
        raise Exit(1) from None


def saved_document(args):
    try:
        document = export.read_json(args.results)
    except (OSError, export.ValidationError) as error:
        say("analyze: %s: %s" % (args.results, error))
        raise Exit(2) from None
    if args.margin is not None:
        document.settings.margin_percent = args.margin
    return document


def memory_probe():
    """The memory-speed probe, built as the programs are (Exit when it
    cannot be)."""
    return built(build.memory_probe)


def _command(parser, operand):
    """[path, argument...] of a program operand: a file that is there is a
    program without arguments, whatever its name holds (spaces included);
    anything else is a command line, split as a shell splits it."""
    if os.path.isfile(operand):
        words = [operand]
    else:
        try:
            words = shlex.split(operand)
        except ValueError as error:
            parser.error("cannot split %r into a program and its arguments: %s"
                         % (operand, error))
        if not words:
            parser.error("an empty program")
    if not os.path.isfile(words[0]):
        parser.error("no such program: %s" % words[0])
    if not os.access(words[0], os.X_OK):
        parser.error("not executable: %s" % words[0])
    return words


def measured_document(args):
    """(document, the signal that stopped the runs or None): the counts and
    the timed rounds asked for, the --json file saved after every step."""
    programs = args.programs or built(build.release_programs)[0]
    programs = [os.path.abspath(p) for p in programs]
    arguments = [command[1:] for command in args.commands] if args.programs else [[], []]
    clock_library = None
    if args.counts:
        if counts.valgrind_missing():
            say(counts.valgrind_missing())
            raise Exit(2)
        clock_library = built(build.fixed_clock)
    same_arguments = arguments[0] == arguments[1]
    if os.path.realpath(programs[0]) == os.path.realpath(programs[1]) and same_arguments:
        say("warning: A and B are the same file; the comparison measures only noise")
    document = runner.new_document(programs, args.rounds,
                                   DEFAULT_MARGIN if args.margin is None else args.margin,
                                   args.cpu, args.timeout, args.budget)
    if any(arguments):
        document.arguments = dict(zip(("A", "B"), arguments))
    # The same code run with other arguments is another program.
    document.identical = identity.same_code(*programs) if same_arguments else None
    saves = journal.Journal(args.json, export.to_json) if args.json else None
    args.journal = saves

    def checkpoint(doc, whole=False):
        if not args.json or args.save_failed:
            return
        try:
            saves.save(doc, whole)
        except OSError as error:
            # The last complete save stays where it was; nothing is measured
            # that could not be kept.
            args.save_failed = True
            raise runner.SaveFailed("could not save %s: %s (its last save holds every run "
                                    "before this one)" % (args.json, error.strerror or error))

    wanted = not args.programs if args.probe is None else args.probe
    probe = memory_probe() if wanted and document.settings.rounds else None
    stopped_by = None
    try:
        if args.counts:
            document.counts = dict(zip(("A", "B"),
                                       counts.count_both(programs, clock_library,
                                                         args.timeout, arguments)))
            checkpoint(document, whole=True)
        if document.settings.rounds:
            checkpoint(document)
            progress = (Progress(None, document.settings.budget_seconds)
                        if document.settings.sequential
                        else Progress(2 * (document.settings.rounds + 1)))
            pinned = [] if document.settings.cpu is None else [document.settings.cpu]
            with process.off_cpus(pinned + args.keep_off) as own_cpus:
                if own_cpus is None and (pinned or args.keep_off):
                    say("warning: --cpu and --keep-off take every CPU this tool may use "
                        "(%s): its own work runs beside the timed programs"
                        % ",".join(map(str, sorted(os.sched_getaffinity(0)))))
                stopped_by = runner.measure(document, checkpoint, progress, probe=probe,
                                            any_phases=bool(args.programs))
    except counts.CountError as error:
        document.failure = "counting failed: %s" % error
    except runner.SaveFailed as error:
        document.failure = str(error)
    except BaseException:
        # The runner itself crashed: the file is made whole before the
        # crash is reported (on the way out, report() writes it with its
        # analysis).
        if args.json and not args.save_failed:
            try:
                saves.rewrite(document)
            except OSError:
                pass
        raise
    return document, stopped_by


def report(args, document, plot_error):
    """Writes the report and every output asked for; returns the exit status."""
    analysis = stats.analyze(document.runs, document.settings.margin_percent / 100,
                             sequential_design=document.settings.sequential,
                             identical=document.identical,
                             spending=document.settings.spending,
                             phases=document.phase_names())
    status = 0
    if not write_outputs(args, document, analysis):
        status = 1
    if not write_report(render.render(document, analysis, args.markdown)):
        status = 1
    if document.failure:
        say(document.failure)
        status = 1
    if args.plot:
        if plot_error:
            say("plot not written: %s" % plot_error)
            status = 1
        else:
            from heapbench.output import plot
            try:
                plot.plot(document, analysis, args.plot)
            except OSError as error:
                say("plot not written: %s" % error)
                status = 1
    return status


def main(argv=None):
    """compare.py's exit status; see the module's text."""
    _fill_standard_streams()
    try:
        return _main(sys.argv[1:] if argv is None else argv)
    except KeyboardInterrupt:
        # Outside the runs (analyze, a build): nothing to report.
        return process.exit_status_of(signal.SIGINT)
    except Exception as error:  # the last resort: every known failure is handled before
        say("internal error (%s): %s" % (type(error).__name__, error))
        return 2


def _fill_standard_streams():
    """Gives a closed standard stream /dev/null, so that no file the tool
    opens takes its descriptor and nothing it says can crash it; a closed
    stdout is still reported as such (sys.stdout stays None)."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            os.open(os.devnull, os.O_RDWR)  # the lowest free descriptor: this one
    if sys.stderr is None:
        sys.stderr = open(os.devnull, "w")


def _main(argv):
    args = parse_arguments(argv)
    args.save_failed = False
    # Settled before anything runs: this may start the tool again under
    # another interpreter.
    plot_error = matplotlib_env.ensure_matplotlib() if args.plot else None
    if plot_error:
        say("no plot will be written: %s" % plot_error)
    try:
        with args.outputs:
            if args.command == "analyze":
                document, stopped_by = saved_document(args), None
            else:
                document, stopped_by = measured_document(args)
            status = report(args, document, plot_error)
    except files.OutputError as error:  # another command holds an output's lock
        say(str(error))
        return 2
    except Exit as done:
        return done.status
    return process.exit_status_of(stopped_by) if stopped_by is not None else status
