#!/usr/bin/env bash
# Runs a command (a CTest run of the Windows build) with a fresh, private Wine
# prefix that is removed afterwards; each prefix takes about 0.7 GB.
#
# The prefix is booted, and proved able to start a program, before the command
# runs: a test must never be the first program of a prefix still being set up.
# When Wine cannot start programs at all, this says so and exits 125, which no
# test run exits with, so a broken Wine is never mistaken for a failing test.
set -euo pipefail

# Wine takes only absolute paths, for its prefix and its server's folder in TMPDIR.
TMPDIR=$(realpath -m "${TMPDIR:-/tmp}")
export TMPDIR
WINEPREFIX=$(mktemp -d "$TMPDIR/heap-wine.XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all                  # Wine's own diagnostics would land in stderr
export WINEDLLOVERRIDES=winedbg.exe=d  # a crash must not dump registers into stdout

# The server writes the registry into the prefix as it shuts down, so the
# prefix is removed only once it has gone.
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  # The server's folder for this prefix, named by its device and inode, in a
  # wine-* folder of TMPDIR that Wine shares between prefixes: only ours
  # goes, and the shared one once it is empty.
  local server
  server=$(stat -c 'server-%D-%i' "$WINEPREFIX" 2>/dev/null | awk -F- '{ printf "server-%s-%x", $2, $3 }')
  rm -rf "$TMPDIR"/wine-*/"$server" 2>/dev/null || true
  rmdir "$TMPDIR"/wine-* 2>/dev/null || true
  rm -rf "$WINEPREFIX" 2>/dev/null || { sleep 1; rm -rf "$WINEPREFIX"; } ||
    echo "with_wine.sh: could not remove $WINEPREFIX" >&2
}
trap cleanup EXIT

wine_failed() {
  echo "with_wine.sh: Wine cannot start programs (not a test failure): $*" >&2
  exit 125
}

# A persistent server and a prepared prefix: otherwise each program started
# waits about 2.5 s for the server to let go of its pipes.
wineserver -p || wine_failed "wineserver -p exited with status $?"
wineboot -i >"$WINEPREFIX/wineboot.log" 2>&1 ||
  wine_failed "wineboot -i exited with status $?: $(tail -n 5 "$WINEPREFIX/wineboot.log")"
# wineboot returns once the prefix is written; wait until the processes it
# started have settled, then make sure a program really runs.
for attempt in 1 2 3 4 5; do
  if [[ $(wine cmd.exe /c echo wine-ready 2>&1 | tr -d '\r') == wine-ready ]]; then
    break
  fi
  ((attempt < 5)) || wine_failed "cmd.exe did not run in a freshly booted prefix"
  sleep "$attempt"
done

"$@"
