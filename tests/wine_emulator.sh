#!/bin/sh
# Runs one Windows program under Wine for CTest (the cross build's emulator).
#
# A Windows program that Wine never managed to start exits non-zero having
# written nothing at all, which would read as a test failing without a word.
# Every program the tests run writes something before it can fail (GoogleTest
# its banner, the benchmark programs their report), so silence with a failure
# is reported as Wine's, with status 125.
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
wine "$@" >"$out" 2>"$err"
status=$?
cat "$out"
cat "$err" >&2
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine_emulator.sh: $1 exited with status $status without writing anything:" \
    "Wine did not start it (WINEPREFIX=${WINEPREFIX:-unset}); not a test failure" >&2
  exit 125
fi
exit "$status"
