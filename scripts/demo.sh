#!/usr/bin/env bash
# Demo of the scanner end to end. The server stand-in starts the simulated
# instrument (raw SCPI on a TCP port of 127.0.0.1; with --vxi11 VXI-11 when a
# portmapper answers), builds the demo database (tools/server_standin/demo.db:
# one device with an analog-input module of six channels, a thermocouple
# among them, the alarm and derived-value processors enabled, one logger),
# starts tamux_sc for device 1 and sends it scan requests while it changes
# the simulated readings, so that a warning and alarms are raised and ended,
# and an event and a significant change are counted for the logger. The
# scanner takes its configuration from the device's files, which the
# stand-in writes as the configuration tool does ("config", "saveconfig",
# the channel file "ai"); the demo then changes a channel's setting in the
# channel file and reconfigures (302: that kind is set up again), reconfigures
# with nothing changed (no set-up), changes the scan interval in "config"
# (302: the record follows), then reset counters (303), initialise values
# (304) and stop (31). It shows the device record, the values and status words after
# each scan, and what the alarm processor, the derived-value process and the
# logger receive ("peer|"); the scanner's
# own lines are shown behind "scanner|". Everything lives under a private
# prefix and temporary directory and is removed at the end; the demo fails
# (exit status 1) when anything did not happen as expected.
#
# Usage: scripts/demo.sh [--vxi11] [build-dir]   (default: build/ in the source tree)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SIM=--siminst
if [ "${1:-}" = "--vxi11" ]; then
  SIM=--siminst=vxi11
  shift
fi
BUILD=${1:-$ROOT/build}

if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" >/dev/null
elif command -v ninja >/dev/null; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTAMUX_BENCH=OFF >/dev/null
else
  cmake -S "$ROOT" -B "$BUILD" -DTAMUX_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD" -j8 --target tamux_sc kandor-standin siminst >/dev/null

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
# Before the start: 25 C at the reference junction (101), 3.096 mV on the
# type K thermocouple (102, 100 C), 2.5 V supply (103), a 3 V transmitter
# (105, 50 %). Each "sweep" makes the instrument scan at once, so that the
# next scan request reads the new values.
ITEMS=(
  set:101=25 set:102=0.003096 set:103=2.5 set:105=3
  300
  set:103=4.5 sweep 300                   # supply warning raised
  set:103=5.6 set:102=0.00924 sweep 300   # supply alarm raised; the oven at 250 C: warning and alarm
  set:103=4.9 set:105=4.2 set:104=0.05 sweep 300  # supply alarm held by its deadband level (4.8);
                                          # the tank at 80 %: an event; a significant change
  set:103=2.5 set:102=0.003096 set:105=3 sweep 300  # everything ends
  chan:A1:3:nplc=10 302                   # the supply channel integrates over 10 cycles
  302                                     # nothing changed: nothing is sent
  interval:2000 302                       # a new scan interval
  303 304 31
)
status=0
"$BUILD/bin/kandor-standin" run "$SIM" "$ROOT/tools/server_standin/demo.db" "$BUILD/bin/tamux_sc" 1 \
  "${ITEMS[@]}" | tee "$WORK/run.log" || status=$?
echo

echo "== summary"
fail() {
  echo "demo: $1"
  status=1
}
grep -q "the scanner is running" "$WORK/run.log" || fail "the scanner did not come up"
grep -Eq "ownerPid=[1-9]" "$WORK/run.log" || fail "the record never showed the scanner's process id"
for msg in "WARNING_RAISED A1 ch 3" "ALARM_RAISED A1 ch 3" "WARNING_ENDED A1 ch 3" "ALARM_ENDED A1 ch 3" \
           "ALARM_RAISED A1 ch 2" "ALARM_ENDED A1 ch 2"; do
  n=$(grep -c "peer| xalarms: $msg " "$WORK/run.log" || true)
  echo "  alarm processor: $msg received $n time(s)"
  [ "$n" -eq 1 ] || fail "expected $msg exactly once"
done
for notice in "logger 424242: .*events +1" "logger 424242: .*events -1" "logger 424242: .*significant changes" \
              "derived: A1"; do
  n=$(grep -c "peer| $notice" "$WORK/run.log" || true)
  echo "  ${notice/.\*/}: received $n time(s)"
  [ "$n" -ge 1 ] || fail "expected $notice"
done
grep -q "set-up sent to the instrument: SENS:VOLT:DC:NPLC 10,(@103)" "$WORK/run.log" ||
  fail "the changed channel was not set up again"
n=$(grep -c "no set-up sent to the instrument" "$WORK/run.log" || true)
echo "  reconfigurations without a set-up: $n"
[ "$n" -eq 2 ] || fail "expected two reconfigurations without a set-up"
grep -q "scanInterval=2000" "$WORK/run.log" || fail "the record did not take the new scan interval"
grep -q "the scanner exited with status 0" "$WORK/run.log" || fail "the scanner did not exit with status 0"
left=$(ls /dev/shm 2>/dev/null | grep -c "^${KANDOR_SHM_PREFIX//./\\.}" || true)
echo "  shared-memory objects left behind: $left"
[ "$left" -eq 0 ] || fail "shared-memory objects left behind"
slots=$(ls "$KANDOR_RUN_DIR/mailslot" 2>/dev/null | wc -l)
echo "  mailslots left behind: $slots"
[ "$slots" -eq 0 ] || fail "mailslots left behind"
if [ "$status" -ne 0 ]; then
  echo "demo FAILED"
  exit 1
fi
echo "demo passed"
