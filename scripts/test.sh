#!/bin/sh
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite (arguments go to ctest, e.g. -E '[Vv]xi11').
# Expects the packages of scripts/install-deps.sh. BUILD (default build-test)
# and JOBS (default the number of processors, at most 8) may be set.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-test}
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -gt 8 ] && JOBS=8

echo "== build (into $BUILD; the first build takes several minutes)"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMUX_SANITIZE=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# The VXI-11 tests need the system portmapper (rpcbind), with which the
# simulated instrument registers. When none answers and this runs as root,
# one is started for the test run and stopped at its end; it listens on port
# 111 of every interface (Debian 12's rpcbind aborts with -h, the option that
# would keep UDP to 127.0.0.1). As a user without a portmapper the VXI-11
# tests are skipped.
portmapper=
stop_portmapper() {
  if [ -n "$portmapper" ]; then
    kill "$portmapper" 2>/dev/null || true
    wait "$portmapper" 2>/dev/null || true
    echo "== the portmapper started for the tests (process $portmapper) is stopped"
    portmapper=
  fi
}
trap stop_portmapper EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
if ! rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v rpcbind >/dev/null 2>&1; then
    rpcbind -f -w >/dev/null 2>&1 &
    portmapper=$!
    n=0
    while ! rpcinfo -p 127.0.0.1 >/dev/null 2>&1; do
      n=$((n + 1))
      if [ "$n" -gt 100 ] || ! kill -0 "$portmapper" 2>/dev/null; then
        echo "note: the portmapper did not start; VXI-11 tests will be skipped" >&2
        stop_portmapper
        break
      fi
      sleep 0.05
    done
    [ -n "$portmapper" ] && echo "== started a portmapper for the VXI-11 tests (rpcbind, process $portmapper, port 111)"
  else
    echo "note: no portmapper answers; VXI-11 tests will be skipped" >&2
  fi
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
ctest -j "$JOBS" --output-on-failure --timeout 300 "$@"
