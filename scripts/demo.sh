#!/usr/bin/env bash
# Demo of the scanner end to end; scripts/demo.sh --help tells what it does.
# Everything lives under a private prefix and temporary directory and is
# removed at the end, also when the demo is interrupted (Ctrl-C, SIGTERM,
# SIGHUP): the stand-in then stops the scanner and removes what it made, and
# the demo removes what is left of its own. It fails (exit status 1) when
# anything did not happen as expected.
set -euo pipefail

USAGE="usage: scripts/demo.sh [--vxi11] [--verbose] [BUILD-DIR]"
# A usage error: what was wrong, the usage line, status 2.
usage_error() {
  printf 'demo: %s\n%s\n(scripts/demo.sh --help tells more)\n' "$1" "$USAGE" >&2
  exit 2
}

usage() {
  echo "$USAGE"
  cat <<'EOF'

Runs the scanner tamux_sc end to end against the simulated instrument and the
server stand-in. It builds tamux_sc, kandor-standin, siminst and knd-reg into
BUILD-DIR (default: build/ in the source tree), has the stand-in start the
simulated instrument (raw SCPI on a TCP port of 127.0.0.1) and build the demo
database (tools/server_standin/demo.db: one device with six analog inputs, a
software-compensated thermocouple among them, the alarm and derived-value
processors and a logger), writes the device's configuration files as the
configuration tool does, starts tamux_sc for device 1 and sends it scan
requests while it changes the simulated readings, so that warnings and alarms
are raised and ended and an event and a significant change reach the logger.
Then it changes a channel's setting in the channel file and reconfigures (302:
that kind is set up again), reconfigures with nothing changed (no set-up),
changes the scan interval (302: the record follows), then resets counters
(303), initialises values (304) and stops the scanner (31).

It shows the device record, the values and status words after each scan, the
device's error record and SYSER channel, what the alarm processor, the
derived-value process and the logger receive ("peer|") and the scanner's
console lines ("scanner|"), then a summary. Exit status 0 when everything
happened as expected, 1 otherwise, 2 for a usage error.

  --vxi11    the instrument speaks VXI-11 and the scanner reaches it so (needs
             a portmapper; as root the stand-in starts one when none runs and
             stops it at the end)
  --verbose  show the scanner's debug log too: every command and reply, the
             conversion traces and each request it receives and serves
  -h, --help this text
EOF
}

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SIM=--siminst
VERBOSE=()
BUILD=
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage
      exit 0
      ;;
    --vxi11) SIM=--siminst=vxi11 ;;
    --verbose) VERBOSE=(--verbose) ;;
    --)
      shift
      break
      ;;
    -*) usage_error "unknown option $1" ;;
    *)
      [ -z "$BUILD" ] || usage_error "one build directory only (got $BUILD and $1)"
      BUILD=$1
      ;;
  esac
  shift
done
if [ $# -gt 0 ]; then
  [ -z "$BUILD" ] && [ $# -eq 1 ] || usage_error "one build directory only"
  BUILD=$1
fi
BUILD=${BUILD:-$ROOT/build}

echo "== build (into $BUILD; the first build takes a few minutes)"
if [ -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" >/dev/null
elif command -v ninja >/dev/null; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DTAMUX_BENCH=OFF >/dev/null
else
  cmake -S "$ROOT" -B "$BUILD" -DTAMUX_BENCH=OFF >/dev/null
fi
cmake --build "$BUILD" -j8 --target tamux_sc kandor-standin siminst knd-reg
echo

WORK=$(mktemp -d /tmp/kandor-demo-XXXXXX)
export KANDOR_SHM_PREFIX="demo$$."
export KANDOR_RUN_DIR="$WORK/run"
export KANDOR_REGISTRY_DIR="$WORK/registry"
mkdir -p "$KANDOR_RUN_DIR" "$KANDOR_REGISTRY_DIR"
STANDIN=

# Removes what the demo made: the stand-in removes its own objects; what a
# stand-in that had to be killed left is removed here.
cleanup() {
  rm -f "/dev/shm/$KANDOR_SHM_PREFIX"* 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Interrupted: the stand-in is asked to stop in order (it stops the scanner:
# 31, SIGTERM, SIGKILL) and waited for; one that does not end within 10 s is
# killed together with the scanner it started.
on_signal() {
  trap '' INT TERM HUP
  echo
  echo "demo: $1: stopping the stand-in and the scanner, removing every object of the demo"
  if [ -n "$STANDIN" ] && kill -0 "$STANDIN" 2>/dev/null; then
    kill -TERM "$STANDIN" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$STANDIN" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$STANDIN" 2>/dev/null; then
      scanner=$(sed -n 's/^stand-in: started .* as process \([0-9]*\)$/\1/p' "$WORK/run.log" 2>/dev/null | head -1)
      kill -KILL "$STANDIN" 2>/dev/null || true
      [ -n "$scanner" ] && kill -KILL "$scanner" 2>/dev/null || true
    fi
    wait "$STANDIN" 2>/dev/null || true
  fi
  case "$1" in
    INT) exit 130 ;;
    HUP) exit 129 ;;
    *) exit 143 ;;
  esac
}
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
trap 'on_signal HUP' HUP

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
# In the background and waited for, so that a signal reaches the trap at
# once; the output goes to the terminal and the log.
"$BUILD/bin/kandor-standin" run "$SIM" "${VERBOSE[@]}" "$ROOT/tools/server_standin/demo.db" "$BUILD/bin/tamux_sc" 1 \
  "${ITEMS[@]}" > >(tee "$WORK/run.log") 2>&1 &
STANDIN=$!
wait "$STANDIN" || status=$?
STANDIN=
wait  # the output's last lines
echo
# A Ctrl-C reaches the stand-in as well, which stops in order and ends by it.
case "$status" in
  129 | 130 | 143)
    echo "demo: interrupted; the stand-in stopped the scanner and removed its objects"
    exit "$status"
    ;;
esac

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
