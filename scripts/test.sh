#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the normal host build,
# then the same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

"$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

if [ "${PELORIN_SKIP_SANITIZERS:-0}" != "1" ]; then
  "$root/scripts/build.sh" "$root/build-sanitize" -DPELORIN_SANITIZE=ON -DPELORIN_FIRMWARE=OFF
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build-sanitize" --output-on-failure -j "$jobs"
fi

# Memory: pelorin-sim under valgrind memcheck on the default platform, the
# driver and differential scenarios, and fv list, flashmap dump and decode
# on the fixtures and on bad input (the fault sweep runs inside ctest above,
# as the FaultSweep test of both builds).
if [ "${PELORIN_SKIP_MEMCHECK:-0}" != "1" ]; then
  echo "== memcheck"
  "$root/scripts/memcheck.sh" "$root/build"
fi

# Fuzzing: a short run of every libFuzzer target (clang build in build-fuzz).
if [ "${PELORIN_SKIP_FUZZ:-0}" != "1" ]; then
  echo "== fuzz: ${PELORIN_FUZZ_SECONDS:-20}s per target"
  "$root/scripts/fuzz.sh" "${PELORIN_FUZZ_SECONDS:-20}"
fi
