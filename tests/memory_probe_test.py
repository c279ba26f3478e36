"""Runs the built memory-speed probe and reads its output with the runner's
own reader, so that the probe and its reader cannot drift apart.

usage: memory_probe_test.py PROBE [--emulator COMMAND]

The probe must print its one line and nothing else, exit 0, and read a
load beyond the last-level cache as slower than a nanosecond: a chase the
compiler dropped, or a buffer the caches hold, reads far less.
"""

import argparse
import subprocess
import sys

from heapbench.measure import memory_probe


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--emulator", default="")
    args = parser.parse_args()
    done = subprocess.run(([args.emulator] if args.emulator else []) + [args.probe],
                          capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0 or done.stderr:
        print("exit %d, stderr %r" % (done.returncode, done.stderr))
        return 1
    try:
        ns = memory_probe.parse(done.stdout.replace("\r\n", "\n"))
    except memory_probe.ProbeError as error:
        print(error)
        return 1
    if ns < 1.0:
        print("%g ns per load: no load beyond the caches is that fast" % ns)
        return 1
    print("ns per load: %g" % ns)
    return 0


if __name__ == "__main__":
    sys.exit(main())
