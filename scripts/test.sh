#!/usr/bin/env bash
# Builds everything and runs the whole test suite: the normal host build
# (with the EDK II tests, label edk2: the package built by EDK II and the
# OVMF test platform booted), then the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer (a clang build).
# The build directory is PELORIN_BUILD_DIR (default build/ of the tree); the
# sanitizer and fuzz builds are next to it, named with -sanitize and -fuzz.
# Builds and tests run PELORIN_JOBS jobs (default: the number of processors).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELORIN_BUILD_DIR:-$root/build}"
build="${build%/}"
jobs="${PELORIN_JOBS:-$(nproc)}"

# The normal build compiles one file at a time, as scripts/run.sh and a
# build by hand do: it proves each file compiles alone. The sanitizer and
# fuzz builds are unity builds (PELORIN_UNITY_BUILD in CMakeLists.txt): a
# third less processor time each.
"$root/scripts/build.sh" "$build"
# EDK II: the first run fetches Debian's edk2 source package into
# BUILD_DIR/edk2 (scripts/edk2.sh); PELORIN_SKIP_EDK2=1 leaves it out. The
# boot benchmark (label bench, scripts/boot-bench.sh) is run on demand.
skip_edk2=(-LE bench)
if [ "${PELORIN_SKIP_EDK2:-0}" = "1" ]; then
  skip_edk2=(-LE 'edk2|bench')
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" "${skip_edk2[@]}"

if [ "${PELORIN_SKIP_SANITIZERS:-0}" != "1" ]; then
  # Unoptimised: it compiles in less than half the time of -O2, its
  # reports are clearer, and the host's assert()s are on. With clang (the
  # sanitizers' own compiler): it builds this tree in about 60% of GCC's
  # processor time, and the code is held to a second compiler's warnings.
  "$root/scripts/build.sh" "$build-sanitize" -DPELORIN_SANITIZE=ON -DPELORIN_FIRMWARE=OFF -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPELORIN_UNITY_BUILD=ON
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$build-sanitize" --output-on-failure -j "$jobs"
fi

# Memory: pelorin-sim under valgrind memcheck on the default platform, the
# driver and differential scenarios, and fv list, flashmap dump and decode
# on the fixtures and on bad input (the fault sweep runs inside ctest above,
# as the FaultSweep test of both builds).
if [ "${PELORIN_SKIP_MEMCHECK:-0}" != "1" ]; then
  echo "== memcheck"
  "$root/scripts/memcheck.sh" "$build"
fi

# Fuzzing: a short run of every libFuzzer target (clang build in
# BUILD_DIR-fuzz).
if [ "${PELORIN_SKIP_FUZZ:-0}" != "1" ]; then
  echo "== fuzz: ${PELORIN_FUZZ_SECONDS:-20}s per target"
  PELORIN_BUILD_DIR="$build" "$root/scripts/fuzz.sh" "${PELORIN_FUZZ_SECONDS:-20}"
fi
