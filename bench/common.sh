# shellcheck shell=sh
# What the experiments in bench/ share; sourced by them, never run.

# number_or_exit USAGE NAME VALUE [whole]: exits 2 with USAGE unless VALUE
# is a number (with "whole", a whole one above 0), before anything runs: a
# word where a count should be would otherwise end a loop's test at once,
# and the script would exit 0 having run nothing.
number_or_exit() {
    if ! awk -v value="$3" -v whole="${4:-}" 'BEGIN {
        ok = value ~ /^[0-9]+([.][0-9]+)?$/
        if (whole != "") ok = value ~ /^[0-9]+$/ && value + 0 > 0
        exit !ok
    }'; then
        echo "$1: $2 must be a ${4:+whole }number${4:+ above 0}, not '$3'" >&2
        exit 2
    fi
}

# The pids of the memory loads that run, or empty.
loads=

# memory_load CPU: a stream of 64 MiB writes on CPU, until stop_loads: the
# traffic that co-running programs and other guests put on the memory.
memory_load() {
    taskset -c "$1" dd if=/dev/zero of=/dev/null bs=64M count=100000000 2>/dev/null &
    loads="$loads $!"
}

# Ends every memory load; the scripts that start them run it on exit.
stop_loads() {
    for pid in $loads; do kill "$pid" 2>/dev/null || true; done
    for pid in $loads; do wait "$pid" 2>/dev/null || true; done
    loads=
}

# The pid of the busy loop on CPU 0, or empty: one loop at a time.
loop=

# Keeps CPU 0, the one CPU no pair uses, busy until stop_loop.
busy_cpu0() {
    taskset -c 0 sh -c 'while :; do :; done' &
    loop=$!
}

# Ends the busy loop if one runs; the scripts run it on exit (on_exit), so
# that no loop outlives them.
stop_loop() {
    if [ -n "$loop" ]; then kill "$loop" 2>/dev/null || true; wait "$loop" 2>/dev/null || true; fi
    loop=
}

# on_exit FUNCTION: runs FUNCTION as the script ends, however it ends. An
# interrupt or a TERM ends the script (after the command it waits for): a
# trap that only cleaned up would return to the script, which would go on
# to its next block and at last exit 0 as if it had run them all.
on_exit() {
    # shellcheck disable=SC2064 # the function's name, given now
    trap "$1" EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
}

# short_study CHECKOUT MINUTES OUT LOG: the experiments' short study, GCC -O3
# and Clang -O3 without counts, run by CHECKOUT's tools into OUT, what it
# prints into LOG. CHECKOUT's programs are built beforehand, so that no build
# runs inside the experiment's hour.
short_study() {
    (cd "$1" && python3 tools/study.py --settings gcc-o3 clang-o3 --no-counts \
        --minutes "$2" --out "$3") > "$4" 2>&1
}
