#!/usr/bin/env bash
# Demo of the scanner's spine: the server stand-in builds a small shared
# channel database, starts tamux_sc for device 1, sends it scan requests (300
# three times), reconfigure (302), reset counters (303), initialise values
# (304) and stop (31), and shows the device record before, during and after.
# The scanner's own lines (what it receives and serves) are shown behind
# "scanner|". Everything lives under a private prefix and temporary directory
# and is removed at the end.
#
# Usage: scripts/demo.sh [build-dir]   (default: build/ in the source tree)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-$ROOT/build}

if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" >/dev/null
elif command -v ninja >/dev/null; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja >/dev/null
else
  cmake -S "$ROOT" -B "$BUILD" >/dev/null
fi
cmake --build "$BUILD" -j8 --target tamux_sc kandor-standin >/dev/null

WORK=$(mktemp -d /tmp/kandor-demo-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
export KANDOR_SHM_PREFIX="demo$$."
export KANDOR_RUN_DIR="$WORK/run"
export KANDOR_REGISTRY_DIR="$WORK/registry"
mkdir -p "$KANDOR_RUN_DIR" "$KANDOR_REGISTRY_DIR"

echo "== database description"
grep -v '^#' "$ROOT/tools/server_standin/demo.db"
echo
echo "== run"
status=0
"$BUILD/bin/kandor-standin" run "$ROOT/tools/server_standin/demo.db" "$BUILD/bin/tamux_sc" 1 \
  300 300 300 302 303 304 31 || status=$?
echo
left=$(ls /dev/shm 2>/dev/null | grep -c "^${KANDOR_SHM_PREFIX//./\\.}" || true)
echo "== shared-memory objects left behind: $left"
if [ "$status" -ne 0 ] || [ "$left" -ne 0 ]; then
  echo "demo FAILED"
  exit 1
fi
echo "demo passed"
