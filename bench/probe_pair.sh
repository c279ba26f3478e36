#!/bin/sh
# Whether the memory-speed probe explains how one pair's ratio moves: the
# pair timed in short blocks (compare.py, 6 rounds each, every run probed)
# on two CPUs at once, each block under one of four memory loads on the
# other CPUs (0, 4, 8 or 11 streams of 64 MiB writes), the loads in a
# shuffled order that repeats each of them equally, so that the memory's
# speed moves from block to block by a cause the script sets. Each block's
# file is OUT/block-N-cpu-C.json; OUT/blocks.tsv says each one's load.
# tools/memory_speed.py --blocks OUT/block-*.json reads them.
#
#   sh bench/probe_pair.sh A B OUT [BLOCKS]
#
# A and B are the two programs (built), OUT a new folder; BLOCKS (default
# 24) a multiple of 4, each run on the last two CPUs. Needs 15 CPUs: the
# loads take CPUs 2 to 12, and CPUs 0 and 1 stay the system's.
set -eu
usage="usage: sh bench/probe_pair.sh A B OUT [BLOCKS]"
if [ $# -lt 3 ]; then
    echo "$usage" >&2
    exit 2
fi
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
blocks=${4:-24}
number_or_exit "$usage" BLOCKS "$blocks" whole
if [ $((blocks % 4)) -ne 0 ]; then
    echo "$usage: BLOCKS must be a multiple of 4, not $blocks" >&2
    exit 2
fi
cpus=$(nproc)
if [ "$cpus" -lt 15 ]; then
    echo "probe_pair.sh: needs 15 CPUs; this machine has $cpus" >&2
    exit 2
fi
for program in "$1" "$2"; do
    [ -x "$program" ] || { echo "probe_pair.sh: $program is not an executable" >&2; exit 2; }
done
root=$(cd "$(dirname "$0")/.." && pwd)
a=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
b=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
mkdir "$3"
out=$(cd "$3" && pwd)
on_exit stop_loads
# The loads' order: each of the four once in every four blocks, shuffled
# by a fixed seed, so that a drift over the hour falls on all alike.
order=$(awk -v n="$blocks" 'BEGIN {
    srand(20270104)
    for (i = 0; i < n; i += 4) {
        split("0 4 8 11", level, " ")
        for (j = 4; j > 1; j--) { k = int(rand() * j) + 1; t = level[j]; level[j] = level[k]; level[k] = t }
        for (j = 1; j <= 4; j++) printf "%s ", level[j]
    }
}')
printf 'block\tloaded_cpus\n' > "$out/blocks.tsv"
block=0
for loaded in $order; do
    block=$((block + 1))
    cpu=2
    while [ "$cpu" -lt $((2 + loaded)) ]; do
        memory_load "$cpu"
        cpu=$((cpu + 1))
    done
    printf '%s\t%s\n' "$block" "$loaded" >> "$out/blocks.tsv"
    echo "$(date -u +%H:%M:%S) block $block of $blocks: $loaded loaded CPUs" >&2
    pairs=
    for cpu in $((cpus - 1)) $((cpus - 2)); do
        python3 "$root/tools/compare.py" run --probe --rounds 6 --cpu "$cpu" \
            --keep-off "$((cpus - 1)),$((cpus - 2))" \
            --json "$out/block-$block-cpu-$cpu.json" "$a" "$b" > /dev/null &
        pairs="$pairs $!"
    done
    wait_status=0
    for pid in $pairs; do
        wait "$pid" || wait_status=$?
    done
    stop_loads
    if [ "$wait_status" -ne 0 ]; then
        echo "probe_pair.sh: block $block failed (status $wait_status)" >&2
        exit 1
    fi
done
echo "probe_pair.sh: $blocks blocks in $out" >&2
