"""The documentation pages made from committed results, docs/results.md and
docs/noise.md, and the check that they are current.

May import: every layer but cli.
"""
