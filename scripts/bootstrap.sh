#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are
# missing. As root it installs them; otherwise it prints the exact install
# line and stops.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang lld llvm clang-format clang-tidy
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev nlohmann-json3-dev libcli11-dev liblzma-dev libbrotli-dev pkg-config
  acpica-tools python3 python3-pefile valgrind libclang-rt-14-dev
  qemu-system-x86 ovmf uefitool-cli
  nasm uuid-dev make
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

line="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  echo "pelorin: missing packages: ${missing[*]}" >&2
  echo "pelorin: install them as root with:" >&2
  echo "  $line" >&2
  exit 1
fi

echo "pelorin: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
