"""How the process of a tool that reads results runs: set once, at the start
of its command line."""

import gc

# Reading a study makes some millions of small objects that live until the
# tool ends, and the cyclic collector's default threshold (700) ran it over
# them thousands of times: a sixth of a report of the answer's time. At this
# threshold it still collects, some hundreds of times a study.
GC_THRESHOLD = (200_000, 50, 1000)


def start():
    gc.set_threshold(*GC_THRESHOLD)
