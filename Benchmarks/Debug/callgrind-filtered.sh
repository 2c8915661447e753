#!/bin/sh
# Instructions per filtered DEBUG message, counted by callgrind.
#
#   Benchmarks/Debug/callgrind-filtered.sh [build-dir] [N]
#
# Runs DebugFilteredCount, which sends N messages that the settled level
# drops, and collects instructions only inside its loop. Printed per
# call:
#   - DebugPrint with everything it calls (beyond the call instruction
#     and the caller's argument setup);
#   - the same without the emulated platform's physical-memory hook (in
#     firmware the suppression test's reads are plain loads);
#   - the debug library's own instructions (DebugPrint and the level
#     query), and the host build's two PhysicalRead calls apart.
set -eu

BUILD=${1:-build}
N=${2:-100000}
PROGRAM=$BUILD/bin/DebugFilteredCount
MODULES=${PELORIN_MODULE_DIR:-$BUILD/Modules}

if [ ! -x "$PROGRAM" ]; then
  echo "no $PROGRAM (build the DebugFilteredCount target first)" >&2
  exit 1
fi
command -v valgrind >/dev/null 2>&1 || { echo "valgrind is not installed" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# Valgrind does not read every DWARF version the compilers write; the
# symbol tables are all it needs, so count with copies stripped of debug
# information.
mkdir -p "$WORK/Modules"
strip --strip-debug -o "$WORK/DebugFilteredCount" "$PROGRAM"
strip --strip-debug -o "$WORK/Modules/Pelorin.so" "$MODULES/Pelorin.so"
export PELORIN_MODULE_DIR="$WORK/Modules"

valgrind --tool=callgrind --callgrind-out-file="$WORK/out" --toggle-collect='RunFiltered*' \
  "$WORK/DebugFilteredCount" "$N" >"$WORK/addresses" 2>"$WORK/log" || { cat "$WORK/log" >&2; exit 1; }
callgrind_annotate --threshold=100 "$WORK/out" >"$WORK/self" 2>/dev/null
callgrind_annotate --threshold=100 --inclusive=yes "$WORK/out" >"$WORK/inclusive" 2>/dev/null

# cost <annotation> <pattern>: the first cost of a function line matching pattern
cost() {
  grep -m1 -- "$2" "$1" | awk '{ gsub(",", "", $1); print $1 }'
}

# by_address <annotation> <symbol>: the cost of the image function at the symbol's entry
by_address() {
  address=$(awk -v s="$2" '$1 == "address" && $2 == s { print $3 }' "$WORK/addresses")
  digits=$(printf '%016x' "$address")
  value=$(cost "$1" "0x$digits")
  echo "${value:-0}"
}

per_call() {
  awk -v c="$1" -v n="$N" 'BEGIN { printf "%.1f", c / n }'
}

TOTAL=$(by_address "$WORK/inclusive" DebugPrint)
HOOK=$(cost "$WORK/inclusive" 'HookReadPhysical')
PRINT=$(by_address "$WORK/self" DebugPrint)
LEVEL=$(by_address "$WORK/self" GetDebugPrintErrorLevel)
READ8=$(by_address "$WORK/inclusive" PhysicalRead8)
READ16=$(by_address "$WORK/inclusive" PhysicalRead16)

echo "filtered DebugPrint, instructions per call (N=$N):"
echo "  DebugPrint and all it calls:                $(per_call "$TOTAL")"
echo "  without the platform's memory hook:         $(per_call $((TOTAL - ${HOOK:-0})))"
echo "  debug library (DebugPrint + level query):   $(per_call $((PRINT + LEVEL)))"
echo "    DebugPrint itself:                        $(per_call "$PRINT")"
echo "    GetDebugPrintErrorLevel:                  $(per_call "$LEVEL")"
echo "  PhysicalRead8 + PhysicalRead16 (host kit):  $(per_call $((READ8 + READ16 - ${HOOK:-0})))"
echo "  platform memory hook:                       $(per_call "${HOOK:-0}")"
