#!/bin/sh
# Whether the memory-speed probe reads the machine: the probe taken again
# and again on one CPU while a memory load runs on 0, 4, 8 or 12 others, the
# loads in turn and repeated, so that a drift of the machine falls on all
# alike. The load is a stream of 64 MiB writes (dd from /dev/zero), the
# kind of traffic that co-running programs and other guests put on the
# memory the timed programs share. Each line of OUT/probes.tsv is one probe.
#
#   sh bench/probe_check.sh PROBE OUT [REPEATS] [CPU]
#
# PROBE is a built memory_probe; OUT a new folder. REPEATS (default 10)
# times the four loads, five probes each; CPU (default the last) the
# probed one. The loads take the CPUs from 2 up, never CPU, and need 14.
set -eu
usage="usage: sh bench/probe_check.sh PROBE OUT [REPEATS] [CPU]"
if [ $# -lt 2 ]; then
    echo "$usage" >&2
    exit 2
fi
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
cpus=$(nproc)
repeats=${3:-10}
cpu=${4:-$((cpus - 1))}
number_or_exit "$usage" REPEATS "$repeats" whole
case $cpu in
    ''|*[!0-9]*) echo "$usage: CPU must be a CPU's number, not '$cpu'" >&2; exit 2 ;;
esac
if [ "$cpus" -lt 15 ]; then
    echo "probe_check.sh: needs 15 CPUs (the probed one, 12 loaded, 2 for the system); this machine has $cpus" >&2
    exit 2
fi
probe=$1
[ -x "$probe" ] || { echo "probe_check.sh: $probe is not an executable" >&2; exit 2; }
mkdir "$2"
out=$(cd "$2" && pwd)
on_exit stop_loads
printf 'repeat\tloaded_cpus\tprobe\tns_per_load\n' > "$out/probes.tsv"
repeat=0
while [ "$repeat" -lt "$repeats" ]; do
    repeat=$((repeat + 1))
    for loaded in 0 4 8 12; do
        next=2 started=0
        while [ "$started" -lt "$loaded" ]; do
            if [ "$next" -ne "$cpu" ]; then
                memory_load "$next"
                started=$((started + 1))
            fi
            next=$((next + 1))
        done
        sleep 0.5
        for i in 1 2 3 4 5; do
            ns=$(taskset -c "$cpu" "$probe" | sed -n 's/^ns per load: //p')
            printf '%s\t%s\t%s\t%s\n' "$repeat" "$loaded" "$i" "$ns" >> "$out/probes.tsv"
        done
        stop_loads
    done
done
echo "probe_check.sh: $out/probes.tsv" >&2
