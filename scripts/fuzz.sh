#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, coverage on the host
# and the module images) and runs every target for the given time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Default: 60 seconds, every target. The targets run in parallel workers
# (PELORIN_FUZZ_JOBS, default the number of processors, at most one per
# target); a line reports each target as it ends, and a progress line every
# 10 seconds. Each target starts from its seed
# corpus Fuzz/Corpus/<target>/ (copied to a scratch corpus in the build
# directory, so the committed seeds stay as they are). A crash, a sanitizer
# report or a broken property fails the script; the input is kept under
# build-fuzz/fuzz-artifacts/<target>/ for a regression test.
# PELORIN_FUZZ_BUILD overrides the build directory (default: PELORIN_BUILD_DIR
# with -fuzz appended, else build-fuzz/ of the tree).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(flashmap fv pecoff debugprint decoder debuglevel driverentry flashimage eficompress)
fi
base="${PELORIN_BUILD_DIR:-$root/build}"
build="${PELORIN_FUZZ_BUILD:-${base%/}-fuzz}"

"$root/scripts/bootstrap.sh"
# libFuzzer's runtime comes with clang's runtime libraries, which Debian
# only recommends.
if ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "install ok installed"; then
  if [ "$(id -u)" -eq 0 ]; then
    apt-get update && apt-get install -y --no-install-recommends libclang-rt-14-dev
  else
    echo "pelorin: missing package libclang-rt-14-dev; install it as root with:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends libclang-rt-14-dev" >&2
    exit 1
  fi
fi

# The fixture volumes are written by the normal build's pelorin-sim when
# there is one (the targets need nothing else of pelorin-sim).
fixture_sim=()
if [ -x "$base/bin/pelorin-sim" ]; then
  fixture_sim=(-DPELORIN_FIXTURE_SIM="$(cd "$base/bin" && pwd)/pelorin-sim")
fi
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELORIN_FUZZ=ON -DPELORIN_SANITIZE=ON -DPELORIN_FIRMWARE=OFF -DPELORIN_UNITY_BUILD=ON "${fixture_sim[@]}" >/dev/null
ninja -C "$build" -j "${PELORIN_JOBS:-$(nproc)}" pelorin_fuzzers

# With the EDK II tree of scripts/edk2.sh present, the decoder target
# compares every record's text with EDK II's print library, built here with
# AddressSanitizer like the target (Tests/Edk2Oracle).
edk2_dir="${PELORIN_EDK2_DIR:-$base/edk2}"
if [ -z "${PELORIN_EDK2_PRINT_ORACLE:-}" ] && [ -f "$edk2_dir/edk2/.pelorin-unpacked" ]; then
  PELORIN_EDK2_PRINT_ORACLE="$(CC=clang PELORIN_EDK2_DIR="$edk2_dir" PELORIN_EDK2_NO_FETCH=1 \
    "$root/scripts/edk2-oracle.sh" "$build/edk2-oracle" "-fsanitize=address")"
  export PELORIN_EDK2_PRINT_ORACLE
  echo "== the decoder is compared with EDK II's print library ($PELORIN_EDK2_PRINT_ORACLE)"
fi

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
jobs="${PELORIN_FUZZ_JOBS:-$(nproc)}"
if [ "$jobs" -gt ${#targets[@]} ]; then jobs=${#targets[@]}; fi
if [ "$jobs" -lt 1 ]; then jobs=1; fi

# One target: its log in $build/fuzz-<target>.log, its status (0 clean) in
# $build/fuzz-<target>.status.
fuzz_one() {
  local t="$1"
  local corpus="$build/fuzz-corpus/$t"
  local artifacts="$build/fuzz-artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$root/Fuzz/Corpus/$t/"* "$corpus/" 2>/dev/null || true
  # -detect_leaks=0: the platform keeps what a run installs (ACPI table
  # copies, records), so libFuzzer's per-input leak check would rescan the
  # heap after each of the first thousand inputs. Pool that module code
  # keeps is checked by every target's properties; host leaks by the
  # LeakSanitizer runs of the test suite.
  local status=0
  "$build/bin/fuzz-$t" -max_total_time="$seconds" -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" >"$build/fuzz-$t.log" 2>&1 || status=$?
  echo "$status" >"$build/fuzz-$t.status"
}

report_one() {
  local t="$1" done="$2"
  local log="$build/fuzz-$t.log"
  if [ "$(cat "$build/fuzz-$t.status")" = "0" ]; then
    echo "[$done/${#targets[@]}] fuzz-$t: clean $(grep -E '^#[0-9]+.*DONE' "$log" | tail -1 || true)"
  else
    echo "[$done/${#targets[@]}] fuzz-$t FAILED (log: $log)"
    grep -E "property violated|ERROR: |runtime error|SUMMARY" "$log" | head -5 || true
    ls "$build/fuzz-artifacts/$t" | head -3
    failed+=("$t")
  fi
}

echo "== fuzz: ${#targets[@]} targets, ${seconds}s each, $jobs in parallel"
failed=()
declare -A running=()  # pid -> target
next=0
finished=0
started_at=$SECONDS
last_progress=$SECONDS
while [ "$finished" -lt ${#targets[@]} ]; do
  while [ ${#running[@]} -lt "$jobs" ] && [ "$next" -lt ${#targets[@]} ]; do
    t="${targets[$next]}"
    rm -f "$build/fuzz-$t.status"
    fuzz_one "$t" &
    running[$!]="$t"
    next=$((next + 1))
  done
  sleep 1
  for pid in "${!running[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" || true
      finished=$((finished + 1))
      report_one "${running[$pid]}" "$finished"
      unset "running[$pid]"
    fi
  done
  if [ $((SECONDS - last_progress)) -ge 10 ] && [ ${#running[@]} -gt 0 ]; then
    last_progress=$SECONDS
    echo "   fuzz: $finished/${#targets[@]} done after $((SECONDS - started_at))s; running: ${running[*]}"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets clean in $((SECONDS - started_at))s"
