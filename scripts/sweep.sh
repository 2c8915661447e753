#!/usr/bin/env bash
# Builds pelorin-sweep and runs the fault sweep over the default platform
# and every scenario under Scenarios/: each traced platform call is made to
# fail in turn and every run is checked (see Tools/pelorin-sweep/Sweep.h).
#   scripts/sweep.sh [BUILD_DIR] [pelorin-sweep options]
# BUILD_DIR defaults to PELORIN_BUILD_DIR, else build/ of the tree.
# The sweep is also the FaultSweep test of the suite (scripts/test.sh runs
# it in the normal and in the sanitizer build).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${PELORIN_BUILD_DIR:-$root/build}}"
shift || true
"$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "${PELORIN_JOBS:-$(nproc)}" pelorin-sweep
"$build/bin/pelorin-sweep" --root "$root" "$@"
