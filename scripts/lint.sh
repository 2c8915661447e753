#!/usr/bin/env bash
# Checks the tree against the repository's clang-format and clang-tidy
# settings.
#   scripts/lint.sh [--format-only] [BUILD_DIR]
# clang-tidy reads the compile commands of BUILD_DIR (default:
# PELORIN_BUILD_DIR, else build/ of the tree). A unity build's commands
# name the batches, not the files: for one (PELORIN_UNITY_BUILD=ON, as in
# scripts/test.sh's sanitizer build), the commands come from BUILD_DIR-lint,
# configured next to it with one compile per file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
format_only=0
if [ "${1:-}" = "--format-only" ]; then
  format_only=1
  shift
fi
build="${1:-${PELORIN_BUILD_DIR:-$root/build}}"
cd "$root"

# Firmware code keeps its layout by hand (its .clang-format disables
# formatting); every other C++ file follows the root settings.
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${files[@]}"
echo "clang-format: ${#files[@]} files clean"

if [ "$format_only" = "1" ]; then
  exit 0
fi
commands="$build"
if grep -qx 'PELORIN_UNITY_BUILD:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
  commands="$build-lint"
  cmake -S "$root" -B "$commands" -G Ninja -DPELORIN_UNITY_BUILD=OFF >/dev/null
fi
run-clang-tidy -p "$commands" -quiet -j "$(nproc)" \
  "$root/(Host|Tools|Whea|Library|Kit/Library)/" > "$build/clang-tidy.log" 2>&1 || true
if grep -qE "(warning|error):" "$build/clang-tidy.log"; then
  grep -E "(warning|error):" "$build/clang-tidy.log" | sort -u
  exit 1
fi
echo "clang-tidy: clean"
