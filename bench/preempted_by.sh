#!/bin/sh
# What takes the timed programs' CPUs from them: a short study run by
# CHECKOUT with CPU 0 busy with a CPU-bound loop, while the kernel's
# scheduler trace records every time a timed program (any program whose name
# has "heap" in it) was preempted, and by what. Writes OUT, a count of those
# preemptions by the task that ran next, its digits folded (kworker/N:N), and
# the study's files beside it.
#
#   sh bench/preempted_by.sh CHECKOUT OUT [MINUTES]
#
# Needs root and the kernel's tracefs; CHECKOUT is built beforehand, as for
# bench/driver_experiment.sh.
set -eu
if [ $# -lt 2 ]; then
    echo "usage: sh bench/preempted_by.sh CHECKOUT OUT [MINUTES]" >&2
    exit 2
fi
checkout=$(cd "$1" && pwd)
# Made absolute: the study runs from inside CHECKOUT.
case $2 in /*) out=$2 ;; *) out=$(pwd)/$2 ;; esac
minutes=${3:-3}
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
number_or_exit "usage: sh bench/preempted_by.sh CHECKOUT OUT [MINUTES]" MINUTES "$minutes"
if [ -e "$out" ] || [ -e "$out.study" ]; then
    echo "preempted_by.sh: $out or $out.study exists: name a new one" >&2
    exit 2
fi
trace=/sys/kernel/tracing
if [ ! -w "$trace/tracing_on" ]; then
    mount -t tracefs nodev "$trace" 2>/dev/null || true
fi
if [ ! -w "$trace/tracing_on" ]; then
    echo "preempted_by.sh: no writable tracefs at $trace (root, and a kernel with tracing)" >&2
    exit 1
fi
event=$trace/events/sched/sched_switch
# The buffer's size to give back: an unexpanded buffer reads "7 (expanded: 1408)", and the
# size it would take when expanded is what there is to restore.
size=$(sed 's/.*expanded: \([0-9]*\)).*/\1/' "$trace/buffer_size_kb")
finish() {
    echo 0 > "$trace/tracing_on"
    echo 0 > "$event/enable"
    echo 0 > "$event/filter"
    echo "$size" > "$trace/buffer_size_kb"
    stop_loop
}
on_exit finish
echo 0 > "$trace/tracing_on"
echo > "$trace/trace"
echo 8192 > "$trace/buffer_size_kb"
# prev_state 0: the program was still runnable as it left its CPU.
echo 'prev_state == 0 && prev_comm ~ "*heap*"' > "$event/filter"
echo 1 > "$event/enable"
busy_cpu0
echo 1 > "$trace/tracing_on"
short_study "$checkout" "$minutes" "$out.study" "$out.log"
echo 0 > "$trace/tracing_on"
{
    echo "# $(git -C "$checkout" rev-parse --short HEAD), CPU 0 busy, $minutes minutes:" \
         "preemptions of the timed programs by the task that ran next"
    sed -n 's/.*next_comm=\([^ ]*\) .*/\1/p' "$trace/trace" | sed 's/[0-9][0-9]*/N/g' \
        | sort | uniq -c | sort -rn
    # A full per-CPU buffer overwrites its oldest events: say how many.
    cat "$trace"/per_cpu/cpu*/stats | awk '/^overrun:/ { lost += $2 } END { print "# lost:", lost + 0 }'
} > "$out"
cat "$out"
