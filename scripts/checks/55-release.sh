#!/usr/bin/env bash
# The release: the 32-bit release folder (installer, portable zip, SHA-256
# list), then the x86_64 build of the same installer script under wine64 in a
# fresh prefix: silent install, files, shortcut and Apps & Features entry, the
# advice box of an interactive install, the version resource read back, the
# adapter-library check both ways, a whole simulated update by the installed
# program with the simulated FTD2XX.dll in the system folder, silent uninstall
# leaving nothing behind. Last, a clean build of the release from a copy
# of the sources must give the same bytes.
# Reuses stage 20's builds. Logs and copies land in build/release-check/.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."
root=$PWD
source scripts/wine-common.sh

# One release time for every build here, so all of them must agree.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH

source scripts/stage-common.sh
# expect NAME CONDITION-TEXT COMMAND...: runs COMMAND, reports ok or FAIL.
expect() {
  local name=$1 what=$2
  shift 2
  if "$@"; then echo "  ok   $what"; else fail "$name" "$what"; fi
}

for preset in mingw-i686 mingw-x86_64; do
  cmake --preset "$preset" >/dev/null
done
cmake --build --preset mingw-i686 -j 2 --target lormix_release >/dev/null
cmake --build --preset mingw-x86_64 -j 2 --target lormix_release lormix_driver ftd2xx_sim >/dev/null

version=$(sed -n 's/^#define LORMIX_VERSION "\(.*\)"$/\1/p' build/mingw-x86_64/generated/version.h)
company=$(sed -n 's/^#define LORMIX_COMPANY "\(.*\)"$/\1/p' build/mingw-x86_64/generated/version.h)
echo "version $version, publisher \"$company\", SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH"
work=build/release-check
rm -rf "$work"
mkdir -p "$work"

# --- the release folder --------------------------------------------------------
# check_folder ARCH DIR SUFFIX: exactly the installer, the zip and SHA256SUMS;
# the sums hold; the zip holds the program, the command line beside it and
# their README, never FTD2XX.dll.
check_folder() {
  local arch=$1 dir=$2 suffix=$3
  local setup=LORMIX-$version$suffix-setup.exe zip=LORMIX-$version$suffix-portable.zip
  echo "release folder ($arch): $dir"
  expect "folder-$arch" "it holds $setup, $zip and SHA256SUMS only" \
    test "$(ls "$dir" | xargs)" = "$(printf '%s\n' "$setup" "$zip" SHA256SUMS | sort | xargs)"
  expect "folder-$arch" "SHA256SUMS lists both and matches them" \
    bash -c "cd '$dir' && test \"\$(cut -d' ' -f3 SHA256SUMS | sort | xargs)\" = '$(printf '%s\n' "$setup" "$zip" | sort | xargs)' && sha256sum -c --quiet SHA256SUMS"
  expect "folder-$arch" "the zip holds LORMIX-$version/ with LORMIX.exe, lormix-cli.exe and README.txt" \
    test "$(unzip -Z1 "$dir/$zip" | xargs)" = "LORMIX-$version/ LORMIX-$version/LORMIX.exe LORMIX-$version/lormix-cli.exe LORMIX-$version/README.txt"
  expect "folder-$arch" "the zip's LORMIX.exe is the build's" \
    cmp -s <(unzip -p "$dir/$zip" "LORMIX-$version/LORMIX.exe") "build/mingw-$arch/LORMIX.exe"
  expect "folder-$arch" "the zip's lormix-cli.exe is the build's" \
    cmp -s <(unzip -p "$dir/$zip" "LORMIX-$version/lormix-cli.exe") "build/mingw-$arch/lormix-cli.exe"
  expect "folder-$arch" "the zip's README.txt tells how to run lormix-cli.exe" \
    bash -c "unzip -p '$dir/$zip' 'LORMIX-$version/README.txt' | grep -q 'lormix-cli update --once --adapter SERIAL'"
  local format
  format=$($arch-w64-mingw32-objdump -f "$dir/$setup" | sed -n 's/.*file format //p')
  expect "folder-$arch" "the installer is a $([ "$arch" = i686 ] && echo 32 || echo 64)-bit program ($format)" \
    test "$format" = "$([ "$arch" = i686 ] && echo pei-i386 || echo pei-x86-64)"
}
check_folder i686 build/mingw-i686/release ""
check_folder x86_64 build/mingw-x86_64/release -x86_64
stamps=$(for arch in i686 x86_64; do
  for f in build/mingw-$arch/LORMIX.exe build/mingw-$arch/lormix-cli.exe build/mingw-$arch/release/*-setup.exe; do
    $arch-w64-mingw32-objdump -p "$f" | sed -n 's/^Time\/Date[[:space:]]*/,/p'
  done
done | xargs)
expect "no-timestamp" "no LORMIX.exe, lormix-cli.exe or installer carries a link time ($stamps)" \
  test "$stamps" = "$(printf ',Thu Jan 1 00:00:00 1970 %.0s' 1 2 3 4 5 6 | xargs)"

# --- install, run, uninstall under wine64 -----------------------------------------
trap wine_cleanup EXIT
prefix=$root/build/wine-prefix-release
rm -rf "$prefix"
wine_prefix "$prefix"
start_xvfb
echo "fresh prefix $prefix, Xvfb on $DISPLAY"
c=$prefix/drive_c
installdir=$c/Program\ Files/LORMIX
shortcut=$c/ProgramData/Microsoft/Windows/Start\ Menu/Programs/LORMIX.lnk
sysdll=$c/windows/system32/FTD2XX.dll
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\LORMIX'
setup=build/mingw-x86_64/release/LORMIX-$version-x86_64-setup.exe
no_library="The USB adapter's library FTD2XX.dll is not installed on this PC: install the adapter vendor's D2XX driver package before starting LORMIX."
# The driver runs from a folder of its own: no FTD2XX.dll beside it or in the
# current folder that LORMIX.exe inherits.
mkdir -p "$work/driver" "$work/e2e"
cp build/mingw-x86_64/lormix_driver.exe "$work/driver/"
driver=$work/driver/lormix_driver.exe
installed_exe='C:\Program Files\LORMIX\LORMIX.exe'

# A query Wine's registry service answers late fails now and then: asked
# again, not taken as the stage's end (set -e, pipefail).
reg_value() {
  local try value
  for try in 1 2 3; do
    if value=$(wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v name="$1" '$1 == name {$1 = ""; $2 = ""; sub(/^ +/, ""); print}'); then
      echo "$value"
      return 0
    fi
    sleep 1
  done
  echo "(not readable)"
}

echo "silent install, no adapter library on the PC"
expect no-library "the prefix has no FTD2XX.dll" test -z "$(find "$c" -iname ftd2xx.dll)"
rc=0
timeout 120 wine "$setup" /S || rc=$?
expect install "the installer ends with exit code 0 ($rc)" test "$rc" -eq 0
expect install "Program Files\\LORMIX holds install.log, LORMIX.exe, lormix-cli.exe, README.txt and Uninstall.exe" \
  test "$(ls "$installdir" 2>/dev/null | xargs)" = "LORMIX.exe README.txt Uninstall.exe install.log lormix-cli.exe"
expect install "the installed LORMIX.exe is the build's" cmp -s "$installdir/LORMIX.exe" build/mingw-x86_64/LORMIX.exe
expect install "the installed lormix-cli.exe is the build's" cmp -s "$installdir/lormix-cli.exe" build/mingw-x86_64/lormix-cli.exe
expect install "the Start menu shortcut (all users) points at it" \
  grep -qaF 'C:\Program Files\LORMIX\LORMIX.exe' "$shortcut"
expect no-library "install.log gives the one-sentence advice" grep -qxF "$no_library"$'\r' "$installdir/install.log"
echo "  install.log: $(tr -d '\r' <"$installdir/install.log" | tail -n 1)"
# Started, the program would run until the time-out (exit code 124).
rc=0
timeout 60 wine "$installed_exe" >/dev/null 2>&1 || rc=$?
expect no-library "without the library the installed program does not start (exit code $rc)" \
  test "$rc" -ne 0 -a "$rc" -ne 124

size_kb=$(du -k --apparent-size -c "$installdir"/* | tail -n 1 | cut -f1)
estimated=$(($(reg_value EstimatedSize)))
for check in "DisplayName=LORMIX" "DisplayVersion=$version" "Publisher=$company" \
             "UninstallString=\"C:\\Program Files\\LORMIX\\Uninstall.exe\"" \
             "QuietUninstallString=\"C:\\Program Files\\LORMIX\\Uninstall.exe\" /S" \
             "InstallLocation=C:\\Program Files\\LORMIX" "DisplayIcon=C:\\Program Files\\LORMIX\\LORMIX.exe,0"; do
  name=${check%%=*} want=${check#*=}
  got=$(reg_value "$name")
  expect uninstall-entry "Apps & Features: $name is \"$want\" (\"$got\")" test "$got" = "$want"
done
expect uninstall-entry "Apps & Features: EstimatedSize $estimated KB is the folder's $size_kb KB (within 8 KB)" \
  test "$((estimated - size_kb))" -le 8 -a "$((size_kb - estimated))" -le 8

echo "the installer run by hand, still no adapter library: the advice in a box"
rc=0
LORMIX_SETUP_MESSAGE=$no_library timeout 120 wine "$driver" setup-box "$(winpath "$setup")" "$(winpath "$work/e2e")" || rc=$?
[ "$rc" -eq 0 ] || fail setup-box "the setup-box case (exit code $rc)"

echo "the version resource of the installed LORMIX.exe"
rc=0
timeout 60 wine "$driver" version "$installed_exe" "$(winpath "$work/e2e")" || rc=$?
[ "$rc" -eq 0 ] || fail version "the version case (exit code $rc)"

echo "the simulated adapter library in the system folder; silent install again over the first"
cp build/mingw-x86_64/FTD2XX.dll "$sysdll"
rc=0
timeout 120 wine "$setup" /S || rc=$?
expect library "the installer ends with exit code 0 ($rc)" test "$rc" -eq 0
expect library "install.log says the library is there" \
  grep -qF "The USB adapter's library FTD2XX.dll is installed in C:\\windows\\system32." "$installdir/install.log"
expect library "and gives no advice" bash -c "! grep -qF 'D2XX driver package' '$installdir/install.log'"
expect library "no FTD2XX.dll beside the installed program" test ! -e "$installdir/FTD2XX.dll" -a ! -e "$installdir/ftd2xx.dll"
expect library "the installed lormix-cli.exe runs and names its version" \
  bash -c "timeout 60 wine '$installdir/lormix-cli.exe' --version 2>/dev/null | tr -d '\r' | grep -q '$version'"

echo "a whole update by the installed program (scenario replace: two devices)"
rc=0
timeout 240 wine "$driver" replace "$installed_exe" "$(winpath "$work/e2e")" || rc=$?
if [ "$rc" -ne 0 ]; then
  fail update "the replace case on the installed program (exit code $rc)"
  for f in "$work/e2e/replace.trace.txt" "$work/e2e/replace.result.txt"; do
    [ -f "$f" ] && { echo "--- tail of $f"; tail -n 25 "$f"; }
  done
fi
expect update "the simulated library in the system folder traced the line" test -s "$work/e2e/replace.trace.txt"

echo "silent uninstall"
touch "$work/before-uninstall"
sleep 1  # file times in whole seconds
rc=0
timeout 60 wine "$installdir/Uninstall.exe" /S || rc=$?
expect uninstall "the uninstaller ends with exit code 0 ($rc)" test "$rc" -eq 0
# It runs on from a copy of itself in the temporary folder.
for _ in $(seq 100); do
  [ -e "$installdir" ] || break
  sleep 0.2
done
wineserver -w >/dev/null 2>&1 || true
expect uninstall "Program Files\\LORMIX is gone" test ! -e "$installdir"
expect uninstall "the shortcut is gone" test ! -e "$shortcut"
expect uninstall "no file or folder named LORMIX anywhere in the prefix ($(find "$c" -iname '*lormix*' | xargs))" \
  test -z "$(find "$c" -iname '*lormix*' ! -path '*/windows/system32/FTD2XX.dll')"
left=$(find "$c" -type f -newer "$work/before-uninstall" | xargs)
expect uninstall "the uninstaller wrote no file that stays ($left)" test -z "$left"
expect uninstall "no uninstall entry" bash -c "! wine reg query '$key' >/dev/null 2>&1"
expect uninstall "nothing named LORMIX under HKLM\\Software" \
  bash -c "! wine reg query 'HKLM\\Software' /s 2>/dev/null | grep -qi lormix"
wine_cleanup
trap - EXIT
for shot in "$work"/e2e/*.bmp; do
  [ -e "$shot" ] || continue
  convert "$shot" "${shot%.bmp}.png" && rm -f "$shot"
done
echo "screenshots: $(ls "$work"/e2e/*.png 2>/dev/null | xargs -n1 basename | xargs)"

# --- reproducibility: a clean build of the release -------------------------------
# From its own copy of the sources (tracked and new files, as they are now),
# at a path of another length, under another time zone: it must give the bytes
# that stage 20's build, made in place, gave.
echo "reproducibility: a clean build of the 32-bit release elsewhere"
files=$(mktemp)
git ls-files -z --cached --others --exclude-standard >"$files"
src=$work/repro-copy/src
mkdir -p "$src"
# Deleted but not yet committed files are listed yet absent.
tar -C "$root" --null -T "$files" --ignore-failed-read -cf - 2>/dev/null | tar -C "$src" -xf -
(cd "$src" && TZ=NZST-12 cmake --preset mingw-i686 >/dev/null && TZ=NZST-12 cmake --build --preset mingw-i686 -j 2 --target lormix_release >/dev/null) ||
  fail repro "the clean build failed"
rm -f "$files"
a=$src/build/mingw-i686
for f in LORMIX.exe lormix-cli.exe "release/LORMIX-$version-setup.exe" "release/LORMIX-$version-portable.zip" release/SHA256SUMS; do
  expect repro "$f: the clean build elsewhere gives this build's bytes ($(sha256sum "$a/$f" 2>/dev/null | cut -c1-16))" cmp -s "$a/$f" "build/mingw-i686/$f"
done
echo "SHA-256 (i686 release):"
(cd "$a" && sha256sum LORMIX.exe lormix-cli.exe release/*.exe release/*.zip)

stage_end release
