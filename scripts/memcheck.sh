#!/usr/bin/env bash
# Runs pelorin-sim under valgrind memcheck: the default platform, and every
# scenario under Scenarios/Driver (one of them with the 0x17 variant, whose
# assertions execute int3, to exercise the platform's breakpoint handler).
# pelorin-sim runs a scenario in a child process, so memcheck follows
# children. Any memcheck error or leak fails the script. No suppressions are needed:
# the platform's memfd + dlopen image copies and its SIGTRAP handler are
# clean under memcheck.
#   scripts/memcheck.sh [BUILD_DIR]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
"$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" pelorin-sim pelorin_modules pelorin_fixtures

sim="$build/bin/pelorin-sim"
memcheck=(valgrind --quiet --trace-children=yes --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect,possible)
runs=0
check() {
  local label="$1"
  shift
  if ! "${memcheck[@]}" "$sim" run "$@" >/dev/null 2>"$build/memcheck.log"; then
    echo "memcheck: $label FAILED" >&2
    cat "$build/memcheck.log" >&2
    exit 1
  fi
  runs=$((runs + 1))
}
check "default platform" --default
check "default platform (Pelorin-Mask17)" --variant Pelorin-Mask17 "$root/Scenarios/Driver/ApeiConfigSecondReadFails.json"
for scenario in "$root"/Scenarios/Driver/*.json; do
  check "$(basename "$scenario")" "$scenario"
done
echo "memcheck: $runs runs of pelorin-sim clean"
