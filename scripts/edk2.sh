#!/usr/bin/env bash
# EDK II as a build dependency: Debian's edk2 source package, fetched with
# apt as a source package, unpacked under the build directory, with its
# BaseTools built. Nothing of it is ever copied into this tree.
#
#   scripts/edk2.sh [--release R] [EDK2_DIR]        fetch (once), unpack,
#                                                   build BaseTools
#   scripts/edk2.sh [--release R] --env [EDK2_DIR]  the same, then print the
#                                                   shell lines that set up a
#                                                   workspace for `build`
#
# R is the upstream release, taken from the Debian release that ships it:
#   2022.11  Debian 12 (bookworm), the default
#   2025.02  Debian 13 (trixie)
# (PELORIN_EDK2_RELEASE gives it too). The source package comes from the
# system's own Debian archive entry (its URI and keyring), with the suite
# of the release. EDK2_DIR defaults to build/edk2 of this tree for
# 2022.11 and build/edk2-2025.02 for 2025.02 (PELORIN_EDK2_DIR overrides
# it; PELORIN_BUILD_DIR moves the build directory). Layout:
#   EDK2_DIR/apt/        private apt configuration and lists (the system's
#                        sources are read, never changed)
#   EDK2_DIR/download/   the fetched source package files
#   EDK2_DIR/edk2/       the unpacked upstream tree (EDK_TOOLS_PATH is its
#                        BaseTools)
#   EDK2_DIR/packages/   PelorinPkg, a link to this tree
#   EDK2_DIR/workspace/  WORKSPACE: Conf/ and Build/; Conf/build_rule.txt
#                        is EDK II's with the C++ rule of
#                        Edk2/Conf/AddCxxBuildRule.py
#
# Each step leaves a stamp; a later run does only what is missing. Delete
# EDK2_DIR to start over.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
print_env=0
release="${PELORIN_EDK2_RELEASE:-2022.11}"
while [ $# -gt 0 ]; do
  case "$1" in
    --env) print_env=1 ;;
    --release)
      release="${2:?--release needs 2022.11 or 2025.02}"
      shift
      ;;
    --release=*) release="${1#--release=}" ;;
    *) break ;;
  esac
  shift
done
# The upstream release and the Debian suite whose edk2 source package
# carries it; only its orig tarball is used (Debian's patches are not
# applied).
case "$release" in
  2022.11) suite=bookworm default_dir="${PELORIN_BUILD_DIR:-$root/build}/edk2" ;;
  2025.02) suite=trixie default_dir="${PELORIN_BUILD_DIR:-$root/build}/edk2-2025.02" ;;
  *)
    echo "edk2: error: unknown EDK II release '$release' (2022.11 or 2025.02)" >&2
    exit 2
    ;;
esac
dir="${1:-${PELORIN_EDK2_DIR:-$default_dir}}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

upstream="$release"
orig="edk2_${upstream}.orig.tar.xz"
src="$dir/edk2"
jobs="${PELORIN_EDK2_JOBS:-$(($(nproc) < 6 ? $(nproc) : 6))}"

say() { echo "edk2: $*" >&2; }
die() {
  echo "edk2: error: $*" >&2
  exit 1
}
elapsed() { echo "$(($(date +%s%N) / 1000000 - $1))"; }

# ---------------------------------------------------------------------------
# The system's own Debian entry: URI and keyring of the first deb
# stanza of /etc/apt/sources.list.d/*.sources whose suite is a release (not
# -updates, -security or -backports), or of a one-line entry in
# /etc/apt/sources.list.
# ---------------------------------------------------------------------------
debian_entry() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && suite != "" && comps ~ /(^| )main( |$)/ && !done) {
          split(uris, u, " "); print u[1], suite, key; done = 1
        }
        types = ""; uris = ""; suite = ""; comps = ""; key = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^[[:space:]]*#/ { next }
      {
        field = $1; sub(/:$/, "", field); $1 = ""; sub(/^ +/, "")
        if (field == "Types") types = $0
        else if (field == "URIs") uris = $0
        else if (field == "Components") comps = $0
        else if (field == "Signed-By") key = $0
        else if (field == "Suites") {
          n = split($0, s, " ")
          for (i = 1; i <= n; i++) if (s[i] !~ /-(updates|security|backports)$/) { suite = s[i]; break }
        }
      }
      END { flush() }' "$f"
  done | head -n 1 | grep . && return 0
  if [ -r /etc/apt/sources.list ]; then
    awk '$1 == "deb" && $0 ~ / main/ {
           i = 2; key = ""
           if ($2 ~ /^\[/) { for (; i <= NF && $i !~ /\]$/; i++) if ($i ~ /signed-by=/) { key = $i }
                             if ($i ~ /signed-by=/) key = $i; i++ }
           sub(/.*signed-by=/, "", key); sub(/\]$/, "", key)
           if ($(i + 1) !~ /-(updates|security|backports)$/) { print $i, $(i + 1), key; exit }
         }' /etc/apt/sources.list | grep . && return 0
  fi
  return 1
}

fetch() {
  if [ -f "$dir/download/$orig" ] && [ -f "$dir/download/.fetched" ]; then
    return 0
  fi
  command -v apt-get >/dev/null || die "apt-get not found: the EDK II source comes from Debian's edk2 source package"
  local entry uri key
  entry="$(debian_entry)" || die "no Debian 'deb ... main' entry in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list to take the source package from"
  read -r uri _ key <<<"$entry"
  [ -n "$key" ] || key=/usr/share/keyrings/debian-archive-keyring.gpg

  local apt="$dir/apt"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$dir/download"
  cat >"$apt/sources.list.d/edk2-source.sources" <<EOF
Types: deb-src
URIs: $uri
Suites: $suite
Components: main
Signed-By: $key
EOF
  local opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt/sources.list.d"
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Acquire::Languages=none")
  local t0
  t0="$(date +%s%N | cut -c1-13)"
  say "fetching Debian's edk2 source package ($suite from $uri)"
  if ! apt-get "${opts[@]}" -qq update >"$apt/update.log" 2>&1; then
    cat "$apt/update.log" >&2
    die "apt-get update of the private deb-src list failed (network or archive unreachable?); see $apt/update.log"
  fi
  if ! (cd "$dir/download" && apt-get "${opts[@]}" -qq source --download-only edk2) >"$apt/source.log" 2>&1; then
    cat "$apt/source.log" >&2
    die "could not fetch the edk2 source package; see $apt/source.log"
  fi
  [ -f "$dir/download/$orig" ] || die "the fetched source package has no $orig (another upstream release?): $(ls "$dir/download")"
  touch "$dir/download/.fetched"
  say "fetched $(du -h "$dir/download/$orig" | cut -f1) in $(elapsed "$t0") ms"
}

unpack() {
  # The stamp names the tarball: a directory given another release is
  # unpacked anew (an empty stamp is of an older run, which knew 2022.11 only).
  if [ -f "$src/.pelorin-unpacked" ]; then
    local stamped
    stamped="$(cat "$src/.pelorin-unpacked")"
    if [ "$stamped" = "$orig" ] || { [ -z "$stamped" ] && [ "$release" = 2022.11 ]; }; then
      return 0
    fi
  fi
  local t0
  t0="$(date +%s%N | cut -c1-13)"
  rm -rf "$src" "$dir/unpack"
  mkdir -p "$dir/unpack"
  tar -C "$dir/unpack" -xJf "$dir/download/$orig"
  local top
  top="$(find "$dir/unpack" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
  [ -n "$top" ] && [ -f "$top/edksetup.sh" ] || die "$orig does not hold an EDK II tree"
  mv "$top" "$src"
  rmdir "$dir/unpack"
  # The tarball leaves BrotliCompress's brotli submodule empty; the
  # decompression library next to it carries the same brotli sources.
  local brotli="$src/BaseTools/Source/C/BrotliCompress/brotli"
  if [ -d "$brotli" ] && [ -z "$(ls -A "$brotli")" ]; then
    rmdir "$brotli"
    ln -s ../../../../MdeModulePkg/Library/BrotliCustomDecompressLib/brotli "$brotli"
  fi
  [ -f "$brotli/c/enc/encode.c" ] || die "no brotli sources for BaseTools' BrotliCompress in $src"
  echo "$orig" >"$src/.pelorin-unpacked"
  say "unpacked in $(elapsed "$t0") ms"
}

basetools() {
  if [ -f "$src/BaseTools/.pelorin-built" ]; then
    return 0
  fi
  local missing=()
  command -v nasm >/dev/null || missing+=(nasm)
  [ -f /usr/include/uuid/uuid.h ] || missing+=(uuid-dev)
  [ ${#missing[@]} -eq 0 ] || die "BaseTools need ${missing[*]} (scripts/bootstrap.sh installs them)"
  local t0
  t0="$(date +%s%N | cut -c1-13)"
  say "building BaseTools (-j$jobs)"
  # The tools only: BaseTools' own test suite (its Tests goal) is not run.
  if ! make -C "$src/BaseTools" -j"$jobs" PYTHON_COMMAND=/usr/bin/python3 Source/C Source/Python >"$dir/basetools.log" 2>&1; then
    tail -n 40 "$dir/basetools.log" >&2
    die "BaseTools did not build; see $dir/basetools.log"
  fi
  touch "$src/BaseTools/.pelorin-built"
  say "BaseTools built in $(elapsed "$t0") ms"
}

workspace() {
  mkdir -p "$dir/packages" "$dir/workspace"
  # The package is named PelorinPkg in the workspace: a link to this tree.
  if [ "$(readlink "$dir/packages/PelorinPkg" 2>/dev/null)" != "$root" ]; then
    rm -f "$dir/packages/PelorinPkg"
    ln -s "$root" "$dir/packages/PelorinPkg"
  fi
  # The workspace's build rules with the C++ rule that passes a module's
  # CXX_FLAGS to its .cpp files (edksetup.sh copies the other Conf files,
  # and keeps this one).
  mkdir -p "$dir/workspace/Conf"
  local rules="$dir/workspace/Conf/build_rule.txt" template=()
  [ -f "$rules" ] || template=(--template "$src/BaseTools/Conf/build_rule.template")
  /usr/bin/python3 "$root/Edk2/Conf/AddCxxBuildRule.py" "${template[@]}" "$rules"
}

fetch
unpack
basetools
workspace

if [ "$print_env" = 1 ]; then
  cat <<EOF
export WORKSPACE='$dir/workspace'
export EDK_TOOLS_PATH='$src/BaseTools'
export PACKAGES_PATH='$src:$dir/packages'
export PYTHON_COMMAND=/usr/bin/python3
export CLANG_BIN=/usr/bin/
export PELORIN_EDK2_JOBS='$jobs'
export PELORIN_EDK2_RELEASE='$release'
EOF
fi
