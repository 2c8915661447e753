#!/usr/bin/env bash
# Builds in the EDK II workspace of scripts/edk2.sh (fetched and set up on
# first use):
#
#   scripts/edk2-build.sh package TOOLCHAIN TARGET [dead-loop]
#       PelorinPkg/PelorinPkg.dsc for X64 (TOOLCHAIN GCC5, GCC, CLANGPDB
#       or CLANGDWARF, TARGET DEBUG or RELEASE; dead-loop: the
#       PcdDebugPropertyMask 0x27 variant). Prints the build's output directory.
#   scripts/edk2-build.sh ovmf [head-guard]
#       the test platform: OvmfPkg/OvmfPkgX64.dsc, GCC5 DEBUG (without
#       LTO and debug information: Edk2/Platform/TestBuild.dsc.inc),
#       without iSCSI (NETWORK_ISCSI_ENABLE FALSE), with the
#       overlay of Edk2/Platform applied to copies of its .dsc and .fdf
#       (memory guards on, pool next to the tail guard). The same build
#       makes the head-guard device (pool next to the head guard), laid
#       out in FV/HeadGuard. Prints the directory holding OVMF_CODE.fd and
#       OVMF_VARS.fd (head-guard: FV/HeadGuard).
#   scripts/edk2-build.sh ovmf-perf [measure]
#       the performance variant of the test platform (Edk2/Platform/
#       Performance.dsc.inc; output Build/OvmfPelorinPerfX64), with the
#       record-sending baseline generated from the host build's
#       pelorin-sim (PELORIN_BUILD_DIR, default build). Prints its FV.
#       measure: its measuring build with the module's phase records
#       (Measure.dsc.inc; output Build/OvmfPelorinPerfMeasureX64).
#   scripts/edk2-build.sh acpiview
#       EDK II's acpiview as a UEFI application, for the shell of the test
#       platform (whose built-in shell has no acpiview):
#       ShellPkg/Application/AcpiViewApp/AcpiViewApp.inf of ShellPkg.dsc,
#       GCC5 DEBUG, in Build/Shell. Prints the path of AcpiViewApp.efi.
#
# The build log is BUILD_OUTPUT/build.log. PELORIN_EDK2_DIR and
# PELORIN_EDK2_JOBS as for scripts/edk2.sh.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
what="${1:-}"
shift || true
args=("$@")
set --

env_lines="$("$root/scripts/edk2.sh" --env)"
eval "$env_lines"

# edksetup.sh is not written for set -eu.
set +eu
# shellcheck disable=SC1091
. "$EDK_TOOLS_PATH/../edksetup.sh" >/dev/null
rc=$?
set -eu
[ "$rc" -eq 0 ] || {
  echo "edk2: edksetup.sh failed" >&2
  exit 1
}
set -- "${args[@]}"

# Runs `build` with its log in $1, quietly; on failure shows the errors.
run_build() {
  local log="$1"
  shift
  mkdir -p "$(dirname "$log")"
  local t0
  t0="$(date +%s%N | cut -c1-13)"
  if ! (cd "$WORKSPACE" && build "$@" -n "$PELORIN_EDK2_JOBS") >"$log" 2>&1; then
    grep -E 'error|Error|: warning' "$log" | grep -v '^"' | tail -n 40 >&2 || true
    echo "edk2: build $* failed; see $log" >&2
    exit 1
  fi
  echo "edk2: build $* took $(($(date +%s%N | cut -c1-13) - t0)) ms" >&2
}

case "$what" in
  package)
    toolchain="${1:?toolchain: GCC5 or CLANGPDB}"
    target="${2:?target: DEBUG or RELEASE}"
    variant="${3:-}"
    defines=()
    outdir="Build/PelorinPkg"
    case "$variant" in
      "") ;;
      dead-loop)
        defines=(-D DEAD_LOOP_AFTER_ASSERT)
        outdir="Build/PelorinPkg-DeadLoop"
        ;;
      *)
        echo "edk2: unknown variant '$variant'" >&2
        exit 2
        ;;
    esac
    out="$WORKSPACE/$outdir/${target}_${toolchain}"
    run_build "$out/build.log" -p PelorinPkg/PelorinPkg.dsc -a X64 -t "$toolchain" -b "$target" "${defines[@]}"
    echo "$out"
    ;;
  ovmf)
    dsc="$("$root/Edk2/Platform/apply-overlay.py" --ovmf "$EDK_TOOLS_PATH/../OvmfPkg" \
      --out "$WORKSPACE/Platform/OvmfPelorin" --workspace "$WORKSPACE" \
      --acpi "${PELORIN_FIXTURES:-${PELORIN_BUILD_DIR:-$root/build}/Fixtures}/Acpi")"
    case "${1:-}" in
      "" | head-guard) ;;
      *)
        echo "edk2: unknown platform variant '$1'" >&2
        exit 2
        ;;
    esac
    # No iSCSI: nothing of the tests' boots uses it (QEMU gets no NIC), and
    # in 2022.11 it is the one module of the platform that needs OpenSSL
    # (BaseCryptLib), most of the platform's build; 2025.02's SEC, PEI and
    # Hash2 drivers link it anyway. (NETWORK_ENABLE FALSE would drop the
    # whole network stack, but 2025.02's .fdf names VirtioNetDxe anyway.)
    out="$WORKSPACE/Build/OvmfPelorinX64/DEBUG_GCC5"
    run_build "$out/build.log" -p "$dsc" -a X64 -t GCC5 -b DEBUG -D NETWORK_ISCSI_ENABLE=FALSE
    # The head-guard device as a platform directory of its own, the layout
    # the boots take: its OVMF_CODE.fd and the platform's OVMF_VARS.fd.
    mkdir -p "$out/FV/HeadGuard"
    cp "$out/FV/OVMF_CODE_HEAD_GUARD.fd" "$out/FV/HeadGuard/OVMF_CODE.fd.tmp"
    mv "$out/FV/HeadGuard/OVMF_CODE.fd.tmp" "$out/FV/HeadGuard/OVMF_CODE.fd"
    cp "$out/FV/OVMF_VARS.fd" "$out/FV/HeadGuard/OVMF_VARS.fd.tmp"
    mv "$out/FV/HeadGuard/OVMF_VARS.fd.tmp" "$out/FV/HeadGuard/OVMF_VARS.fd"
    if [ "${1:-}" = head-guard ]; then
      echo "$out/FV/HeadGuard"
    else
      echo "$out/FV"
    fi
    ;;
  ovmf-perf)
    hostbuild="${PELORIN_BUILD_DIR:-$root/build}"
    python3 "$root/Edk2/Performance/GenerateBaselineRecords.py" --sim "$hostbuild/bin/pelorin-sim" \
      --scenarios "$root/Scenarios/Differential" --out "$WORKSPACE/Build/PelorinPkg/Performance"
    variant=performance name=OvmfPelorinPerf
    case "${1:-}" in
      "") ;;
      measure) variant=measure name=OvmfPelorinPerfMeasure ;;
      *)
        echo "edk2: unknown performance variant '$1'" >&2
        exit 2
        ;;
    esac
    dsc="$("$root/Edk2/Platform/apply-overlay.py" --ovmf "$EDK_TOOLS_PATH/../OvmfPkg" \
      --out "$WORKSPACE/Platform/$name" --workspace "$WORKSPACE" --variant "$variant" \
      --acpi "${PELORIN_FIXTURES:-$hostbuild/Fixtures}/Acpi")"
    out="$WORKSPACE/Build/${name}X64/DEBUG_GCC5"
    run_build "$out/build.log" -p "$dsc" -a X64 -t GCC5 -b DEBUG
    echo "$out/FV"
    ;;
  acpiview)
    out="$WORKSPACE/Build/Shell/DEBUG_GCC5"
    run_build "$out/build.log" -p ShellPkg/ShellPkg.dsc -m ShellPkg/Application/AcpiViewApp/AcpiViewApp.inf \
      -a X64 -t GCC5 -b DEBUG
    echo "$out/X64/AcpiViewApp.efi"
    ;;
  *)
    sed -n '2,32p' "$0" >&2
    exit 2
    ;;
esac
