#!/usr/bin/env bash
# Runs pelorin-sim under valgrind memcheck:
#   - run: the default platform and every scenario under Scenarios/Driver
#     and Scenarios/Differential (one driver scenario also with the 0x17
#     variant, whose assertions execute int3, to exercise the platform's
#     breakpoint handler; the differential 0x27 scenario ends in the dead
#     loop, which the run stops);
#   - fv list, flashmap dump and decode on the fixtures and on bad input
#     (cut, corrupted and foreign files; malformed maps; undecodable
#     records), written to a directory of the run's own under BUILD_DIR
#     (memcheck.XXXXXX, removed when the script ends).
# pelorin-sim runs a scenario in a child process, so memcheck follows
# children. Any memcheck error or leak fails the script, and so does an
# exit status other than the one the command must end with (bad input is
# refused with its own status, never with a crash). No suppressions are
# needed: the platform's memfd + dlopen image copies and its SIGTRAP
# handler are clean under memcheck.
#   scripts/memcheck.sh [BUILD_DIR]
# BUILD_DIR defaults to PELORIN_BUILD_DIR, else build/ of the tree.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${PELORIN_BUILD_DIR:-$root/build}}"
"$root/scripts/bootstrap.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" -j "${PELORIN_JOBS:-$(nproc)}" pelorin-sim pelorin_modules pelorin_fixtures

sim="$build/bin/pelorin-sim"
work="$(mktemp -d "$build/memcheck.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# Memory errors give exit status 99, apart from any status of the command.
memcheck=(valgrind --quiet --trace-children=yes --error-exitcode=99 --leak-check=full
          --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible)
# The runs go PELORIN_JOBS at a time (default: the number of processors);
# each keeps its output and memcheck log in files of its own, and the
# results are read, in order, at the end.
jobs="${PELORIN_JOBS:-$(nproc)}"
runs=0
# check LABEL STATUSES ARGS...: pelorin-sim ARGS under memcheck must end
# with one of the exit statuses STATUSES (comma-separated).
check() {
  local label="$1" expected="$2"
  shift 2
  runs=$((runs + 1))
  printf '%s\n%s\n' "$label" "$expected" >"$work/run-$runs.what"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (
    status=0
    "${memcheck[@]}" "$sim" "$@" >"$work/run-$runs.out" 2>"$work/run-$runs.log" || status=$?
    echo "$status" >"$work/run-$runs.status"
  ) &
}
# finish: waits for every run and fails on the first that did not end as
# it must.
finish() {
  wait
  local n label expected status
  for ((n = 1; n <= runs; n++)); do
    { read -r label; read -r expected; } <"$work/run-$n.what"
    status="$(cat "$work/run-$n.status")"
    if [[ ",$expected," != *",$status,"* ]]; then
      if [ "$status" -eq 99 ]; then
        echo "memcheck: $label FAILED (memory errors)" >&2
      else
        echo "memcheck: $label FAILED (exit status $status, expected $expected)" >&2
      fi
      cat "$work/run-$n.log" >&2
      exit 1
    fi
  done
}

# --- run ---------------------------------------------------------------------------------------
check "default platform" 0 run --default
check "default platform (Pelorin-Mask17)" 0 run --variant Pelorin-Mask17 "$root/Scenarios/Driver/ApeiConfigSecondReadFails.json"
for scenario in "$root"/Scenarios/Driver/*.json "$root"/Scenarios/Differential/*.json; do
  check "$(basename "$(dirname "$scenario")")/$(basename "$scenario")" 0 run "$scenario"
done

# --- fv list -----------------------------------------------------------------------------------
fixture="$build/Fixtures/Fv/ApeiSsdt.fv"
for volume in "$build"/Fixtures/Fv/*.fv; do
  check "fv list $(basename "$volume")" 0 fv list "$volume"
done
# Bad volumes: refused as bad input (status 2) when there is no volume in
# the file, listed with their faults flagged (status 1) otherwise.
: >"$work/empty.fv"
head -c 200 "$fixture" >"$work/cut.fv"
cp "$fixture" "$work/header-checksum.fv"
printf '\x00\x00' | dd of="$work/header-checksum.fv" bs=1 seek=50 conv=notrunc status=none
head -c 8192 /dev/zero | tr '\0' '\132' >"$work/foreign.fv"
# Volumes with one bad file each: a section that runs past its file, a cut
# extended section header, a section of a size below its header's, a file
# whose data is marked invalid, a file checksum that does not hold.
declare -A files=(
  [section-past-file]='"hex": "FFFF0019"'
  [cut-extended-header]='"hex": "FFFFFF19"'
  [section-below-header]='"hex": "0200001900000000"'
  [data-invalid]='"state": "0x03", "sections": [{ "type": "RAW", "hex": "00" }]'
  [file-checksum]='"attributes": 64, "hex": "0800001953534454"'
)
for name in "${!files[@]}"; do
  printf '{ "files": [{ "guid": "E778FF4C-980B-4BC5-B278-22590221F735", %s }] }\n' "${files[$name]}" >"$work/$name.json"
  "$sim" fv build --out "$work/$name.fv" "$work/$name.json" >/dev/null
done
# The writer makes the checksum hold; a changed data byte breaks it.
printf 'X' | dd of="$work/file-checksum.fv" bs=1 seek=100 conv=notrunc status=none
for volume in empty header-checksum foreign missing; do
  check "fv list $volume.fv" 2 fv list "$work/$volume.fv"
done
for volume in cut "${!files[@]}"; do
  check "fv list $volume.fv" 1 fv list "$work/$volume.fv"
done

# --- flashmap dump -----------------------------------------------------------------------------
map_description() {  # map_description KNOBS: a three-region map with the header knobs given
  cat <<EOF
{
  "flashBase": "0xFF000000",
  $1
  "regions": [
    { "type": "D9DDACA2-0816-48F3-ADED-6B71656B248A", "id": 1, "offset": "0x1000", "size": 4096, "fill": "0xAB" },
    { "type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "id": "0xFFFF", "offset": "0x2000", "size": 16, "hex": "00112233" },
    { "type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "boardId": 5, "id": 2, "offset": "0x3000", "size": 32,
      "attributes": 1, "hash": "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF" }
  ]
}
EOF
}
declare -A maps=(
  [map]=''
  [bad-signature]='"signature": "ZFDX",'
  [bad-checksum]='"badChecksum": true,'
  [size-past-end]='"size": 5000,'
  [entries-past-size]='"entryOffset": 300,'
  [short-entries]='"entrySize": 20,'
  [cut-map]='"mapLength": 60,'
)
for name in "${!maps[@]}"; do
  map_description "${maps[$name]}" >"$work/$name.json"
  "$sim" flashmap build --out "$work/$name.map" --flash "$work/$name.flash" "$work/$name.json"
  # A well-formed map is listed (0); a malformed one is refused as bad input (2).
  if [ "$name" = map ] || [ "$name" = entries-past-size ]; then expected=0; else expected=2; fi
  check "flashmap dump $name" "$expected" flashmap dump "$work/$name.map"
done
head -c 9000 "$work/map.flash" >"$work/cut.flash"
check "flashmap dump with its flash" 0 flashmap dump "$work/map.map" --flash "$work/map.flash"
check "flashmap dump with a cut flash" 0 flashmap dump "$work/map.map" --flash "$work/cut.flash"
# Regions outside the flash given: the check does not hold (1).
check "flashmap dump with a flash base below the map's" 1 flashmap dump "$work/map.map" --flash "$work/map.flash" --flash-base 0xFE000000
check "flashmap dump of a foreign file" 2 flashmap dump "$work/foreign.fv"
check "flashmap dump of an empty file" 2 flashmap dump "$work/empty.fv"
check "flashmap dump missing" 2 flashmap dump "$work/missing.map"

# --- decode ------------------------------------------------------------------------------------
# The records of a run on the default platform as capture lines (their
# string arguments point into a process that is gone: undecodable), then
# records with the memory they point to, then broken lines and records.
"$sim" run --default --json | python3 -c '
import json, sys
for c in json.load(sys.stdin)["statusCodes"]:
    print("REC %X %X %X %s %s %s" % (int(c["type"], 16), int(c["value"], 16), c["instance"],
          c["callerId"] or "NULL", c["dataType"] or "NULL", c["data"] or "-"))
' >"$work/run.cap"
debug_record() {  # debug_record SLOT0 FORMAT: EFI_DEBUG_INFO at level 0x40 as hex
  printf '40000000%s%0176d' "$1" 0
  printf '%s' "$2" | od -An -v -tx1 | tr -d ' \n'
  printf '0000000000\n'
}
{
  echo "HARNESS BEGIN 1"
  echo "REC 3 3050000 0 1F4FD693-73FA-4374-9080-82C49A04618C 9A4E9246-D553-11D5-87E2-00062945C3B9 $(debug_record 0010007F00000000 '[APEI] INFO: %a() Start')"
  echo "MEM 7F001000 54617672696E00"
  echo "REC 3 3050000 0 1F4FD693-73FA-4374-9080-82C49A04618C 9A4E9246-D553-11D5-87E2-00062945C3B9 $(debug_record 0020007F00000000 'unterminated %a')"
  echo "MEM 7F002000 4142434445"
  echo "REC 90000002 3050007 0 NULL 335984BD-E805-409A-B8F8-D27ECE5FF7A6 $(printf '%040d39000000%032d612E63005800' 0 0)"
  echo "REC 3 3050000 0 NULL 9A4E9246-D553-11D5-87E2-00062945C3B9 4000000"
  echo "REC 3 3050000 0 NULL 9A4E9246-D553-11D5-87E2-00062945C3B9 40000000"
  echo "REC 90000002 3050007 0 NULL 335984BD-E805-409A-B8F8-D27ECE5FF7A6 $(printf '%040d39000000%032d6162' 0 0)"
  echo "REC 3 3050000 0 NULL NULL -"
  echo "REC zz"
  echo "MEM 12 zz"
  echo "noise the firmware wrote"
} >"$work/records.cap"
# Every record is decoded, then the capture is refused as bad input (2):
# run.cap has no harness header, records.cap has malformed lines.
check "decode run.cap" 2 decode "$work/run.cap"
check "decode records.cap" 2 decode "$work/records.cap"
check "decode records.cap --json" 2 decode --json "$work/records.cap"
check "decode of a foreign file" 2 decode "$work/foreign.fv"
check "decode missing" 2 decode "$work/missing.cap"

finish
echo "memcheck: $runs runs of pelorin-sim clean"
