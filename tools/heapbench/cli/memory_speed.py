"""The command line of memory_speed.py: a study's pairs against the
memory-speed probe beside their runs (heapbench.accuracy.memory_speed), as
Markdown on standard output, or written to --out.

Its exit status: 0 when the page was printed or written; 2 for a usage
error, a study that cannot be read or an output that cannot be written."""

import os
import sys

from heapbench.accuracy import memory_speed
from heapbench.cli import arguments, batch
from heapbench.output import export
from heapbench.records import files
from heapbench.study.saving import load_study


def main(argv=None):
    batch.start()
    parser = arguments.Parser(
        prog="memory_speed.py", one_line=True,
        description="Each timed pair's DeleteMax ratio against the memory-speed probe taken "
                    "beside its runs: the slope, and the stages' spread with and without it.")
    parser.add_argument("study", metavar="STUDY.json", nargs="?",
                        help="a study's results file")
    parser.add_argument("--blocks", nargs="+", metavar="COMPARISON.json",
                        help="instead of a study: comparisons of one pair, each one block "
                             "(bench/probe_pair.sh's)")
    parser.add_argument("--boots", nargs="+", metavar="STUDY.json",
                        help="instead of a study: studies of several boots (a merge among "
                             "them), each pair's runs against its A program's speed")
    parser.add_argument("--out", metavar="FILE.md",
                        help="write the page here instead of printing it (never over the "
                             "study)")
    args = parser.parse_args(argv)
    if sum(map(bool, (args.study, args.blocks, args.boots))) != 1:
        parser.error("give a study, --blocks and the comparisons, or --boots and the studies")
    inputs = [args.study] if args.study else args.blocks or args.boots
    try:
        outputs = files.Outputs({"--out": args.out}, inputs)
    except files.OutputError as error:
        parser.error(str(error))
    if args.blocks:
        documents = []
        for path in args.blocks:
            try:
                documents.append(export.read_json(path))
            except (OSError, export.ValidationError) as error:
                sys.stderr.write("memory_speed.py: cannot read %s: %s\n" % (path, error))
                return 2
        text = memory_speed.blocks_markdown(documents, [os.path.basename(p) for p in inputs])
    elif args.boots:
        studies = []
        for path in args.boots:
            loaded, why = load_study(path)
            if loaded is None:
                sys.stderr.write("memory_speed.py: %s\n" % why)
                return 2
            studies.append(loaded.study)
        text = memory_speed.boots_markdown(studies, [os.path.basename(p) for p in inputs])
    else:
        loaded, why = load_study(args.study)
        if loaded is None:
            sys.stderr.write("memory_speed.py: %s\n" % why)
            return 2
        text = memory_speed.markdown(loaded.study, os.path.basename(args.study))
    if not args.out:
        sys.stdout.write(text)
        return 0
    try:
        with outputs:
            files.write(args.out, text)
    except OSError as error:
        sys.stderr.write("memory_speed.py: not written: %s\n" % error)
        return 2
    return 0
