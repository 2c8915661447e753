#!/usr/bin/env bash
# One package build and its checks (ctest, label edk2):
#   PackageBuild.sh TOOLCHAIN TARGET [dead-loop] SIZES_JSON
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
toolchain="$1" target="$2"
shift 2
variant=""
if [ "${1:-}" = dead-loop ]; then
  variant=dead-loop
  shift
fi
sizes="${1:-}"
out="$("$root/scripts/edk2-build.sh" package "$toolchain" "$target" $variant)"
check=(/usr/bin/python3 "$here/CheckEdk2Build.py" --output "$out" --toolchain "$toolchain")
[ -z "$variant" ] || check+=(--dead-loop)
[ -z "$sizes" ] || check+=(--sizes "$sizes")
exec "${check[@]}"
