"""Measuring: running a program once under a timeout (process, the one
process layer), the programs' report grammar (report_line), the order of
the rounds (schedule), the comparison that runs them and saves each run
(runner), counting instructions under callgrind (counts), running work on
several CPUs at once (workers), and the machine's state (environment).

May import: records, statistics.
"""
