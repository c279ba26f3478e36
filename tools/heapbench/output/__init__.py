"""What a comparison is written as: its results file, JSON and CSV, with the
validating reader beside the writer so that the schema has one home
(export); its report as text or Markdown (render, tables); and its figure
(plot, with matplotlib found or started under a Python that has it by
matplotlib_env).

May import: records, statistics, measure, programs.
"""
