"""How far the tools' own numbers hold: the runner's error rates on simulated
noise of known truth (simulation, runner_error simulate), its calls of
identical programs on this machine (runner_error machine), the ratio beside
other comparisons (runner_error corun), and where a round's spread comes
from, from committed results (noise).

May import: every layer but pages and cli.
"""
