#!/usr/bin/env bash
# The installed tools on their own: installs the build into a fresh prefix,
# moves the prefix, and runs the README's scenarios with it, the
# environment cleared and (where a mount namespace can be made) the build
# and source trees hidden behind empty directories. With --package: the
# Debian package instead, its control file and layout checked, its
# contents unpacked and run the same way.
#   CheckInstall.sh BUILD_DIR SOURCE_DIR [--package] [--qemu]
set -euo pipefail
build="$(cd "$1" && pwd)"
source="$(cd "$2" && pwd)"
shift 2
package=0
qemu=0
for option in "$@"; do
  case "$option" in
    --package) package=1 ;;
    --qemu) qemu=1 ;;
    *) echo "unknown option $option" >&2; exit 2 ;;
  esac
done

work="$(mktemp -d "${TMPDIR:-/tmp}/pelorin-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

if [ "$package" = 1 ]; then
  for tool in dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool (package dpkg-dev) is not installed"; exit 0; }
  done
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; exit 1; }
  deb="$(ls "$work"/pkg/pelorin_*_amd64.deb)"
  info="$(dpkg-deb -I "$deb")"
  for wanted in "Package: pelorin" "Depends: .*libssl3" "Depends: .*liblzma5" "Depends: .*libbrotli1" \
                "Depends: .*libc6" "Depends: .*libstdc\+\+6" "Recommends: qemu-system-x86, ovmf"; do
    grep -Eq "^ $wanted" <<<"$info" || fail "the control file lacks \"$wanted\":"$'\n'"$info"
  done
  contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
  for wanted in ./usr/bin/pelorin-sim ./usr/bin/pelorin-sweep ./usr/lib/pelorin/Modules/Pelorin.so \
                ./usr/lib/pelorin/Modules/Pelorin-Mask27.so ./usr/share/pelorin/Fixtures/Acpi/ApeiSsdt1.aml \
                ./usr/share/pelorin/Scenarios/Driver/ApeiEnabled.json ./usr/share/doc/pelorin/README.md \
                ./usr/share/doc/pelorin/docs/Tools.md; do
    grep -qxF "$wanted" <<<"$contents" || fail "the package lacks $wanted"
  done
  # Debian's layout: nothing outside these directories.
  stray="$(grep -vE '^\./(usr/|usr/bin/.*|usr/lib/|usr/lib/pelorin/.*|usr/share/|usr/share/pelorin/.*|usr/share/doc/|usr/share/doc/pelorin/.*)?$' <<<"$contents" || true)"
  [ -z "$stray" ] || fail "files outside the package's directories:"$'\n'"$stray"
  dpkg-deb -x "$deb" "$work/unpacked"
  mv "$work/unpacked/usr" "$work/moved"
else
  cmake --install "$build" --prefix "$work/stage/usr" >"$work/install.log" ||
    { cat "$work/install.log"; exit 1; }
  mv "$work/stage/usr" "$work/moved"
fi
prefix="$work/moved"

# The README's scenarios, run in $work with the installed tools only.
cp "$source/Scenarios/Driver/ApeiEnabled.json" "$work/"
mkdir "$work/empty" "$work/lone" "$work/lone/bin"
cp "$prefix/bin/pelorin-sim" "$work/lone/bin/"
cat >"$work/scenarios.sh" <<EOF
set -u
cd "$work"
sim="$prefix/bin/pelorin-sim"
failures=0
expect() {  # expect STATUS TEXT COMMAND...: exits STATUS, TEXT in its output
  local status="\$1" text="\$2"; shift 2
  local out; out="\$("\$@" 2>&1)"; local got=\$?
  if [ "\$got" != "\$status" ] || ! grep -qF -- "\$text" <<<"\$out"; then
    echo "FAIL: \$* exited \$got (not \$status) or lacks \"\$text\":"; echo "\$out" | head -40
    failures=\$((failures + 1))
  fi
}
if [ "\${1:-}" = hidden ] && { [ -e "$build/CMakeCache.txt" ] || [ -e "$source/README.md" ]; }; then
  echo "FAIL: the build and source trees were to be hidden"; failures=\$((failures + 1))
fi
expect 0 "Entry status   EFI_SUCCESS" "\$sim" run --default
expect 0 'SSDT "ApeiSsdt" 67 bytes' "\$sim" run ApeiEnabled.json
expect 0 '"entryStatus": "EFI_NOT_FOUND"' "\$sim" run --json --trace "$prefix/share/pelorin/Scenarios/Driver/ApeiConfigAbsentEnableFalse.json"
expect 0 "CpuDeadLoop" "\$sim" run "$prefix/share/pelorin/Scenarios/Differential/mask27-dead-loop.json"
expect 0 "wrote" "\$sim" fv build --out my.fv --base-dir "$prefix/share/pelorin/Fixtures" "$prefix/share/pelorin/Fixtures/Fv/ApeiSsdt.json"
expect 0 'ACPI SSDT "ApeiSsdt" length 87' "\$sim" fv list my.fv
expect 0 "Files 1" "\$sim" fv list "$prefix/share/pelorin/Fixtures/Fv/ApeiSsdt.fv"
expect 0 "wrote" "\$sim" flashmap build --out map.bin --flash flash.bin "$prefix/share/doc/pelorin/docs/Examples/FlashMap.json"
expect 0 "matches" "\$sim" flashmap dump map.bin --flash flash.bin
expect 0 " passed, 0 failed" "\$sim" test -j 2 --junit r.xml "$prefix/share/pelorin/Scenarios"
expect 0 "ApeiEnabled.json" "$prefix/bin/pelorin-sweep" --scenario Driver/ApeiEnabled.json
# A part that is missing: the message says where the tool looked.
expect 2 "$work/lone/lib/pelorin/Modules, $work/lone/Modules" "$work/lone/bin/pelorin-sim" run --default
expect 2 "no Pelorin*.so in $work/empty" env PELORIN_MODULE_DIR="$work/empty" "\$sim" run --default
expect 1 "ApeiSsdt1.aml is missing (not in $work/empty" env PELORIN_FIXTURE_DIR="$work/empty" "\$sim" run --default
if [ "$qemu" = 1 ]; then
  expect 0 "Entry status   EFI_SUCCESS" "\$sim" run --firmware qemu "$prefix/share/pelorin/Scenarios/Differential/apei-enabled.json"
fi
exit \$failures
EOF

# The build and source trees hidden: each covered by an empty tmpfs in a
# mount namespace of the run's own (a user namespace when not root).
hide=""
for tree in "$build" "$source"; do
  case "$work/" in "$tree"/*) hide="no" ;; esac
done
if [ -z "$hide" ]; then
  for flags in -rm -m; do
    if unshare "$flags" true 2>/dev/null; then hide="$flags"; break; fi
  done
fi
clean_env=(env -i PATH=/usr/bin:/bin HOME="$work" TMPDIR="$work")
if [ -n "$hide" ] && [ "$hide" != "no" ]; then
  "${clean_env[@]}" unshare "$hide" bash -c \
    "mount -t tmpfs none '$build' && mount -t tmpfs none '$source' && exec bash '$work/scenarios.sh' hidden" ||
    failures=$((failures + $?))
else
  echo "note: the build and source trees stay reachable (no mount namespace here); the environment is cleared"
  "${clean_env[@]}" bash "$work/scenarios.sh" || failures=$((failures + $?))
fi

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "the installed tools run on their own"
