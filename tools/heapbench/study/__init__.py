"""The study: how much of the difference between the two styles comes from
what, under each compiler setting, measured with the runner.

For each setting (a CMake preset: GCC and Clang at -O2 and -O3) it builds
the two programs and their variants, counts every program once under
callgrind (in parallel: counts do not depend on the load), then times every
pair of the ladder, interleaved and pinned to one CPU, as many pairs at once
as it is given CPUs. Each step of the ladder changes one thing:

  node -> node with Insert and DeleteMax expanded in the loops
       -> class with Merge out of line (the style of Merge itself)
       -> class (the compiler free to expand levels of Merge into the loops)

and beside it: node -> node with Merge unpinned, and each program -> the same
with the exchange in Merge left to the compiler. Across settings it compares
GCC with Clang and -O2 with -O3 for each program.

Each setting also times its calibration pair, the class program against a
byte-identical copy of it: what the instrument calls a difference there is
its own error. A pair whose two programs are the same machine code is named
as such and not timed. Each timed pair is sequential, measured in stages
from look to look, and stops once its DeleteMax interval reaches
RESOLUTION; the time of the pairs that have stopped goes to those that
have not, the widest first (heapbench.statistics.allocation). The verdicts of the
whole study are then corrected together (heapbench.statistics.false_discovery).

The modules: its design (the plan's vocabulary, read by the run and the
report alike), timing (building, counting and timing it), correction (its
error control), results_file (its JSON and reader), report (its table and
figures), saving (the files it writes, --report and --merge), merge, shards
and engine (a study on several machines, through Dask), setups (the second
axis) and scaling (the scaling benchmark's table and figure).

May import: records, statistics, measure, programs, output.
"""
