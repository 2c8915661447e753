#!/usr/bin/env bash
# Pelorin's boot cost, measured by EDK II's own performance records on the
# performance variant of the test platform (docs/Integrating.md,
# "Boot cost"):
#
#   scripts/boot-bench.sh [--boots N] [--json] [--phases] [--case NAME]...
#
# builds that platform (scripts/edk2-build.sh ovmf-perf; the host build in
# PELORIN_BUILD_DIR, default build, must be there: its pelorin-sim writes
# the variables and its emulated platform gives the baseline's records),
# boots it N times (default 5) per case and prints, per case, Pelorin's
# StartImage beside the silent and the record-sending baseline's (medians,
# min and max), Pelorin's rank among the DXE images and its share of the
# DXE phase. PELORIN_BENCH_NO_BUILD=1 skips the build step.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELORIN_BUILD_DIR:-$root/build}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
[ -x "$build/bin/pelorin-sim" ] || {
  echo "boot-bench: $build/bin/pelorin-sim is missing (scripts/build.sh $build)" >&2
  exit 2
}
export PELORIN_BUILD_DIR="$build"
export PELORIN_EDK2_DIR="${PELORIN_EDK2_DIR:-$build/edk2}"
# --phases: the measuring build (edk2-build.sh ovmf-perf measure), whose
# module writes a performance record at the start of each of its phases;
# its figures say where the module's start goes, not what it costs.
variant="" name=OvmfPelorinPerfX64
for a in "$@"; do
  [ "$a" = "--phases" ] && variant=measure name=OvmfPelorinPerfMeasureX64
done
if [ "${PELORIN_BENCH_NO_BUILD:-0}" = "1" ]; then
  fv="$PELORIN_EDK2_DIR/workspace/Build/$name/DEBUG_GCC5/FV"
else
  fv="$(PELORIN_FIXTURES="${PELORIN_FIXTURES:-$build/Fixtures}" "$root/scripts/edk2-build.sh" ovmf-perf $variant)"
fi
exec python3 "$root/Edk2/Performance/BootBench.py" --firmware "$fv" --sim "$build/bin/pelorin-sim" "$@"
