#!/usr/bin/env bash
# Builds EDK II's print library for this host as the decoder's test oracle
# (Tests/Edk2Oracle/PrintLib) from the EDK II tree of scripts/edk2.sh and
# prints the path of the shared object:
#
#   scripts/edk2-oracle.sh OUT_DIR [FLAGS]
#
# FLAGS are extra compiler and linker flags (scripts/fuzz.sh instruments
# the oracle with AddressSanitizer). The EDK II tree is fetched first if it
# is missing (PELORIN_EDK2_DIR as for scripts/edk2.sh); PELORIN_EDK2_NO_FETCH=1
# fails instead. Tests and fuzz targets load the object named by
# PELORIN_EDK2_PRINT_ORACLE.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: scripts/edk2-oracle.sh OUT_DIR [FLAGS]}"
flags="${2:-}"
edk2_dir="${PELORIN_EDK2_DIR:-${PELORIN_BUILD_DIR:-$root/build}/edk2}"
if [ ! -f "$edk2_dir/edk2/.pelorin-unpacked" ]; then
  if [ "${PELORIN_EDK2_NO_FETCH:-0}" = "1" ]; then
    echo "edk2-oracle: no EDK II tree in $edk2_dir (scripts/edk2.sh fetches it)" >&2
    exit 1
  fi
  "$root/scripts/edk2.sh" "$edk2_dir" >&2
fi
cmake -S "$root/Tests/Edk2Oracle/PrintLib" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DEDK2_SOURCE="$edk2_dir/edk2" -DPELORIN_ORACLE_FLAGS="$flags" >"$out.configure.log" 2>&1 || {
  cat "$out.configure.log" >&2
  exit 1
}
ninja -C "$out" >"$out.build.log" 2>&1 || {
  cat "$out.build.log" >&2
  exit 1
}
echo "$out/libpelorin-edk2-print.so"
