#!/bin/sh
# Whether other work on the CPUs the study leaves free moves its ratios: the
# same short study run again and again by one checkout, CPU 0 idle or busy
# with a CPU-bound loop in the order I B B I, repeated, so that a drift of
# the machine over the hour falls on both alike. Each block is a study of
# its own; results_page.py sets the blocks of one side against the other's,
# the block as the unit.
#
#   sh bench/idle_busy.sh CHECKOUT OUT [MINUTES] [REPEATS]
#
# CHECKOUT is built by a study of the same settings beforehand (so that no
# build runs inside the hour); OUT is a new folder, which gets a folder of
# each block's files. REPEATS (default 3) times I B B I, MINUTES (default 4)
# each.
set -eu
if [ $# -lt 2 ]; then
    echo "usage: sh bench/idle_busy.sh CHECKOUT OUT [MINUTES] [REPEATS]" >&2
    exit 2
fi
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
usage="usage: sh bench/idle_busy.sh CHECKOUT OUT [MINUTES] [REPEATS]"
minutes=${3:-4}
repeats=${4:-3}
number_or_exit "$usage" MINUTES "$minutes"
number_or_exit "$usage" REPEATS "$repeats" whole
checkout=$(cd "$1" && pwd)
mkdir "$2"
out=$(cd "$2" && pwd)
on_exit stop_loop
idle=0 busy=0 repeat=0
while [ "$repeat" -lt "$repeats" ]; do
    repeat=$((repeat + 1))
    for side in idle busy busy idle; do
        if [ "$side" = busy ]; then
            busy=$((busy + 1)) run=busy-$busy
            busy_cpu0
        else
            idle=$((idle + 1)) run=idle-$idle
        fi
        echo "$(date -u +%H:%M:%S) $run" >&2
        short_study "$checkout" "$minutes" "$out/$run" "$out/$run.log"
        stop_loop
    done
done
