"""Tools that run the two benchmark programs and turn their noisy output into
figures a reader can trust: one module per concern.

- report_line: the grammar of the programs' two report lines
- model: the plain data classes a comparison is made of
- process: running one program once, under a timeout, with capped capture
- schedule: the counterbalanced order of the runs
- runner: the runs of a comparison, each saved as it completes
- stats: the statistics, as pure functions of the runs
- environment: the machine, and the warnings its state calls for
- render: the report as text or Markdown
- export: JSON and CSV, written atomically, and the validating reader
- plot: the comparison's figure
- scaling: the scaling benchmark's results, table and figure
- build: building the project's programs through CMake
- cli: the command line of compare.py
- counts: counting what each phase executes, under callgrind
- study: the study of which style is faster and why, and its report
"""
