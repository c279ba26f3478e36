"""The statistics: pure functions of plain data (runs, log ratios, p-values),
with no file, process or clock. Signed-rank and rank-sum tests and their
intervals, blocks of several machines, the sequential design and its error
spending, false discovery control across a study, the study's allocation of
time, the disturbance rule, and the analysis of a comparison (stats).

May import: records.
"""
