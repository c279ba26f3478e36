"""The command line of plot_scaling.py: the scaling benchmark's JSON as a
Markdown table, and a figure with --plot (heapbench.study.scaling).

Its exit status: 0 on success, 1 when the plot could not be written, 2 for
a usage error or an unreadable input."""

import sys

from heapbench.cli import arguments
from heapbench.output import matplotlib_env
from heapbench.records import files
from heapbench.study import scaling


def scaling_main(argv=None):
    parser = arguments.Parser(prog="plot_scaling.py",
                              description="Turns the scaling benchmark's JSON into a plot and "
                                          "a table.")
    parser.add_argument("results", help="the benchmark's JSON output")
    parser.add_argument("--plot", metavar="FILE", help="write the plot (PNG or SVG)")
    parser.add_argument("--markdown", metavar="FILE", help="write the table here, not to stdout")
    args = parser.parse_args(argv)
    if args.plot and not args.plot.lower().endswith((".png", ".svg")):
        parser.error("--plot takes a .png or .svg file")
    try:
        outputs = files.Outputs({"--plot": args.plot, "--markdown": args.markdown},
                                [args.results])
    except files.OutputError as error:
        parser.error(str(error))
    plot_error = matplotlib_env.ensure_matplotlib() if args.plot else None
    try:
        results, context = scaling.load(args.results)
    except (OSError, ValueError, KeyError) as error:
        print("plot_scaling.py: cannot read %s: %s" % (args.results, error), file=sys.stderr)
        return 2
    table = scaling.markdown(results, context)
    try:
        with outputs:
            if args.markdown:
                files.write(args.markdown, table)
            else:
                sys.stdout.write(table)
            if args.plot:
                if plot_error:
                    print("plot_scaling.py: plot not written: %s" % plot_error,
                          file=sys.stderr)
                    return 1
                scaling.plot(results, context, args.plot)
    except OSError as error:
        print("plot_scaling.py: %s" % error, file=sys.stderr)
        return 2 if isinstance(error, files.OutputError) else 1
    return 0
