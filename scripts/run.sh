#!/usr/bin/env bash
# The main job: builds everything and runs the driver on the default
# emulated platform, printing the decoded log and a summary.
#   scripts/run.sh [pelorin-sim run arguments]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
"$root/scripts/build.sh" "$build" >/dev/null
exec "$build/bin/pelorin-sim" run --default "$@"
