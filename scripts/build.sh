#!/usr/bin/env bash
# Configures and builds the host build (and the firmware image) out of tree.
#   scripts/build.sh [BUILD_DIR] [extra cmake arguments]
# BUILD_DIR defaults to PELORIN_BUILD_DIR, else build/ of the tree; ninja
# runs PELORIN_JOBS jobs (default: the number of processors).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${PELORIN_BUILD_DIR:-$root/build}}"
shift || true
"$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
ninja -C "$build" -j "${PELORIN_JOBS:-$(nproc)}"
