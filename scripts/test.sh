#!/bin/sh
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite (arguments go to ctest, e.g. -E '[Vv]xi11').
# Expects the packages of scripts/install-deps.sh.
set -e
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-test}
JOBS=${JOBS:-$(nproc)}
[ "$JOBS" -gt 8 ] && JOBS=8

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMUX_SANITIZE=ON
cmake --build "$BUILD" -j "$JOBS"

# The VXI-11 front end of the simulated instrument registers with the system
# portmapper; start one when none answers (needs root).
if ! rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ]; then
    rpcbind -w 2>/dev/null || rpcbind 2>/dev/null || true
    sleep 1
  else
    echo "note: no portmapper answers; VXI-11 tests will be skipped" >&2
  fi
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD"
ctest -j "$JOBS" --output-on-failure --timeout 300 "$@"
