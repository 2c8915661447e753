#!/usr/bin/env bash
# The main job: builds everything and runs the driver on the default
# emulated platform, printing the decoded log and a summary.
#   scripts/run.sh [pelorin-sim run arguments]
# The build directory is PELORIN_BUILD_DIR (default build/ of the tree).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PELORIN_BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" "$build" >/dev/null
exec "$build/bin/pelorin-sim" run --default "$@"
