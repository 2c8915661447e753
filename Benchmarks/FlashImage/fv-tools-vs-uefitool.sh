#!/bin/sh
# Time and peak memory of `pelorin-sim fv extract` and `fv find` beside
# UEFIExtract and UEFIFind (Debian's uefitool-cli) on the same image.
#
#   Benchmarks/FlashImage/fv-tools-vs-uefitool.sh [build-dir] [IMAGE] [RUNS]
#
# IMAGE defaults to Debian's /usr/share/OVMF/OVMF_CODE_4M.fd, RUNS to 5.
# Each line: the command, the median wall time of the runs and the
# largest peak resident set size among them (/usr/bin/time -v). Compared:
#   extract    fv extract IMAGE --out DIR     UEFIExtract IMAGE all
#   find GUID  fv find IMAGE <DXE core>       UEFIFind IMAGE all list <its bytes>
#   find text  fv find IMAGE --text Shell     UEFIFind IMAGE all list <"Shell" in UCS-2>
# (fv find --text matches ASCII too; UEFIFind's pattern is one encoding.)
# Both sides decode the image's LZMA volume; the extractions write every
# body (UEFIExtract also a header and an info.txt per node).
set -eu

BUILD=${1:-build}
IMAGE=${2:-/usr/share/OVMF/OVMF_CODE_4M.fd}
RUNS=${3:-5}
SIM=$BUILD/bin/pelorin-sim

[ -x "$SIM" ] || { echo "no $SIM (build pelorin-sim first)" >&2; exit 1; }
[ -f "$IMAGE" ] || { echo "no $IMAGE (Debian package ovmf)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (Debian package time)" >&2; exit 1; }
command -v UEFIExtract >/dev/null 2>&1 || { echo "UEFIExtract is not installed (uefitool-cli)" >&2; exit 1; }
command -v UEFIFind >/dev/null 2>&1 || { echo "UEFIFind is not installed (uefitool-cli)" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp "$IMAGE" "$WORK/image.fd"

# measure NAME SETUP COMMAND...: RUNS runs of COMMAND in $WORK, each after
# SETUP (a shell command, also in $WORK).
measure() {
  name=$1
  setup=$2
  shift 2
  : >"$WORK/times"
  i=0
  while [ "$i" -lt "$RUNS" ]; do
    (cd "$WORK" && sh -c "$setup")
    (cd "$WORK" && /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>&1) || true
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt" | awk -F: '{ print $(NF-1) * 60 + $NF }')
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    echo "$wall $rss" >>"$WORK/times"
    i=$((i + 1))
  done
  sort -n "$WORK/times" | awk -v name="$name" -v runs="$RUNS" '
    { wall[NR] = $1; if ($2 > rss) rss = $2 }
    END { printf "%-34s %8.3f s %8.1f MiB\n", name, wall[int((runs + 1) / 2)], rss / 1024 }'
}

SIM=$(cd "$(dirname "$SIM")" && pwd)/$(basename "$SIM")
DXE_CORE=D6A2CB7F-6A18-4E2F-B43B-9920A733700A
DXE_CORE_BYTES=7FCBA2D6186A2F4EB43B9920A733700A
SHELL_UCS2=5300680065006C006C00

echo "$IMAGE, median of $RUNS runs, peak RSS"
measure "pelorin-sim fv extract" "rm -rf ours" "$SIM" fv extract image.fd --out ours
measure "UEFIExtract all" "rm -rf image.fd.dump" UEFIExtract image.fd all
measure "pelorin-sim fv find GUID" ":" "$SIM" fv find image.fd "$DXE_CORE"
measure "UEFIFind all list GUID" ":" UEFIFind image.fd all list "$DXE_CORE_BYTES"
measure "pelorin-sim fv find --text Shell" ":" "$SIM" fv find image.fd --text Shell
measure "UEFIFind all list Shell (UCS-2)" ":" UEFIFind image.fd all list "$SHELL_UCS2"
