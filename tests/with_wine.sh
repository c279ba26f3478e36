#!/usr/bin/env bash
# Runs a command (a CTest run of the Windows build) with a fresh, private Wine
# prefix that is removed afterwards; each prefix takes about 0.7 GB.
set -euo pipefail

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/heap-wine.XXXXXX")
export WINEPREFIX
export WINEDEBUG=-all                  # Wine's own diagnostics would land in stderr
export WINEDLLOVERRIDES=winedbg.exe=d  # a crash must not dump registers into stdout

cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# A persistent server and a prepared prefix: otherwise each program started
# waits about 2.5 s for the server to let go of its pipes.
wineserver -p
wineboot -i >/dev/null 2>&1

"$@"
