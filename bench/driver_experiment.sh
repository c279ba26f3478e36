#!/bin/sh
# How much the study's own work preempts the programs it times: the same
# short study run by two checkouts of the tools (BEFORE and AFTER a change to
# the instrument), with CPU 0, the one CPU no pair uses, idle and busy with a
# CPU-bound loop, the checkouts in the counterbalanced order B A A B A B B A,
# so that a drift of the machine over the hour falls on both alike. Each study's
# file records every run's involuntary context switches; results_page.py
# reads them into docs/noise.md.
#
#   sh bench/driver_experiment.sh BEFORE AFTER OUT [MINUTES]
#
# BEFORE and AFTER are checkouts of this repository, built by a study of
# the same settings beforehand (so that no build runs inside the hour); OUT
# is a new folder, which gets a folder of each study's files.
set -eu
if [ $# -lt 3 ]; then
    echo "usage: sh bench/driver_experiment.sh BEFORE AFTER OUT [MINUTES]" >&2
    exit 2
fi
# shellcheck source=bench/common.sh
. "$(dirname "$0")/common.sh"
minutes=${4:-4}
number_or_exit "usage: sh bench/driver_experiment.sh BEFORE AFTER OUT [MINUTES]" MINUTES \
    "$minutes"
before=$(cd "$1" && pwd) after=$(cd "$2" && pwd)
mkdir "$3"
out=$(cd "$3" && pwd)
on_exit stop_loop
for run in before-idle-1 after-idle-1 after-busy-1 before-busy-1 \
           after-busy-2 before-busy-2 before-idle-2 after-idle-2; do
    case $run in before-*) checkout=$before ;; *) checkout=$after ;; esac
    case $run in *-busy-*) busy_cpu0 ;; esac
    echo "$(date -u +%H:%M:%S) $run" >&2
    short_study "$checkout" "$minutes" "$out/$run" "$out/$run.log"
    stop_loop
done
