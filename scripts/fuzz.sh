#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan, coverage on the host
# and the module images) and runs every target for the given time.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# Default: 60 seconds, every target. Each target starts from its seed
# corpus Fuzz/Corpus/<target>/ (copied to a scratch corpus in the build
# directory, so the committed seeds stay as they are). A crash, a sanitizer
# report or a broken property fails the script; the input is kept under
# build-fuzz/fuzz-artifacts/<target>/ for a regression test.
# PELORIN_FUZZ_BUILD overrides the build directory (default build-fuzz).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(flashmap fv pecoff debugprint decoder debuglevel driverentry flashimage)
fi
build="${PELORIN_FUZZ_BUILD:-$root/build-fuzz}"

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

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPELORIN_FUZZ=ON -DPELORIN_SANITIZE=ON -DPELORIN_FIRMWARE=OFF >/dev/null
ninja -C "$build" pelorin_fuzzers

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$root/Fuzz/Corpus/$t/"* "$corpus/" 2>/dev/null || true
  log="$build/fuzz-$t.log"
  echo "== fuzz-$t: ${seconds}s"
  # -detect_leaks=0: the platform keeps what a run installs (ACPI table
  # copies, records), so libFuzzer's per-input leak check would rescan the
  # heap after each of the first thousand inputs. Pool that module code
  # keeps is checked by every target's properties; host leaks by the
  # LeakSanitizer runs of the test suite.
  if "$build/bin/fuzz-$t" -max_total_time="$seconds" -detect_leaks=0 -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$corpus" >"$log" 2>&1; then
    grep -E '^#[0-9]+.*DONE' "$log" | tail -1 || true
  else
    echo "fuzz-$t FAILED (log: $log)"
    grep -E "property violated|ERROR: |runtime error|SUMMARY" "$log" | head -5 || true
    ls "$artifacts" | head -3
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets clean"
