#!/usr/bin/env bash
# The release: the 32-bit release folder (installer, portable zip, SHA-256
# list), then the x86_64 build of the same installer script under wine64 in a
# fresh prefix: silent install, files, shortcut and Apps & Features entry, the
# advice box of an interactive install, the version resource read back, the
# adapter-library check both ways, a whole simulated update by the installed
# program with the simulated FTD2XX.dll in the system folder, silent uninstall
# leaving nothing behind. Between the two, signing (docs/release-signing.md)
# with a throwaway CA and code-signing certificate made here: the x86_64
# release built signed (the one installed), scripts/release.sh signing the
# 32-bit one twice to the same bytes and once unsigned, every signature
# verified against that CA and broken by a changed byte, the signed files
# without their signatures the unsigned build's, SHA256SUMS (installer, zip,
# .deb) and its signify signature. Last, a clean build of the release from
# a copy of the sources must give the same bytes.
# Reuses stage 20's builds. Logs, keys and copies land in build/release-check/.
set -euo pipefail
export LC_ALL=C
cd "$(dirname "$0")/../.."
root=$PWD
source scripts/wine-common.sh

# One release time for every build here, so all of them must agree.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
# The builds below are unsigned unless this stage signs them itself.
unset LORMIX_SIGN_PKCS12 LORMIX_SIGN_PASSWORD LORMIX_SIGN_PASSWORD_FILE LORMIX_SIGN_TIMESTAMP_URL \
  LORMIX_SUMS_KEY LORMIX_SUMS_PASSWORD LORMIX_SUMS_PASSWORD_FILE LORMIX_SUMS_PUBKEY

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
# check_folder ARCH DIR SUFFIX [signed]: exactly the installer, the zip and
# SHA256SUMS; the sums hold; the zip holds the program, the command line
# beside it and their README, never FTD2XX.dll. Signed, the zip's programs
# are the build's once their signatures are taken off.
check_folder() {
  local arch=$1 dir=$2 suffix=$3 signed=${4:-}
  local setup=LORMIX-$version$suffix-setup.exe zip=LORMIX-$version$suffix-portable.zip
  echo "release folder ($arch): $dir"
  expect "folder-$arch" "it holds $setup, $zip and SHA256SUMS only" \
    test "$(ls "$dir" | xargs)" = "$(printf '%s\n' "$setup" "$zip" SHA256SUMS | sort | xargs)"
  expect "folder-$arch" "SHA256SUMS lists both and matches them" \
    bash -c "cd '$dir' && test \"\$(cut -d' ' -f3 SHA256SUMS | sort | xargs)\" = '$(printf '%s\n' "$setup" "$zip" | sort | xargs)' && sha256sum -c --quiet SHA256SUMS"
  expect "folder-$arch" "the zip holds LORMIX-$version/ with LORMIX.exe, lormix-cli.exe and README.txt" \
    test "$(unzip -Z1 "$dir/$zip" | xargs)" = "LORMIX-$version/ LORMIX-$version/LORMIX.exe LORMIX-$version/lormix-cli.exe LORMIX-$version/README.txt"
  local f
  for f in LORMIX.exe lormix-cli.exe; do
    if [ -n "$signed" ]; then
      unzip -p "$dir/$zip" "LORMIX-$version/$f" >"$work/zip-$f"
      expect "folder-$arch" "the zip's $f, its signature taken off, is the build's" unsigned_equal "$work/zip-$f" "build/mingw-$arch/$f"
    else
      expect "folder-$arch" "the zip's $f is the build's" cmp -s <(unzip -p "$dir/$zip" "LORMIX-$version/$f") "build/mingw-$arch/$f"
    fi
  done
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

# --- signing, with a certificate of the stage's own --------------------------------
# A throwaway CA and a code-signing certificate it issued, made now with
# openssl under build/ (never in the repository), and a signify key pair for
# SHA256SUMS. The x86_64 release is signed through its build target (the
# install below runs it), the 32-bit one by scripts/release.sh, twice.
echo "signing with a test CA made now"
signing_started=$SECONDS
keys=$root/$work/test-keys
mkdir -p "$keys"
(
  cd "$keys"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=LORMIX test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  openssl req -newkey rsa:2048 -nodes -keyout publisher.key -out publisher.csr -subj "/O=LORMIX test/CN=LORMIX test publisher"
  printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature extendedKeyUsage=codeSigning >publisher.ext
  openssl x509 -req -in publisher.csr -CA ca.crt -CAkey ca.key -set_serial 1 -days 2 -extfile publisher.ext -out publisher.crt
  echo "test password" >publisher.pass
  openssl pkcs12 -export -in publisher.crt -inkey publisher.key -certfile ca.crt -passout file:publisher.pass -out publisher.p12
  # signify reads the passphrase from standard input when it has no terminal.
  echo "sums passphrase" >sums.pass
  cat sums.pass sums.pass | setsid -w signify-openbsd -G -c "LORMIX test release key" -p lormix-release.pub -s lormix-release.sec
) >"$work/test-keys.log" 2>&1 || fail keys "the test keys could not be made ($(tail -n 1 "$work/test-keys.log"))"
ca=$keys/ca.crt

# verifies FILE: its Authenticode signature holds, its chain ending in the test CA.
verifies() { osslsigncode verify -CAfile "$ca" -in "$1" >>"$work/verify.log" 2>&1; }
fails_to_verify() { ! verifies "$1"; }
# unsigned_equal SIGNED UNSIGNED: SIGNED with its signature taken off
# (osslsigncode remove-signature) is UNSIGNED byte for byte, but for the two
# things signing changes besides appending the signature: the header's
# checksum, and up to 7 zero bytes that pad the file to a multiple of 8.
unsigned_equal() {
  local a=$work/unsigned-equal.a b=$work/unsigned-equal.b size extra at f
  rm -f "$a" "$b"
  osslsigncode remove-signature -in "$1" -out "$a" >/dev/null 2>&1 || return 1
  cp "$2" "$b"
  size=$(stat -c %s "$b")
  extra=$(($(stat -c %s "$a") - size))
  [ "$extra" -ge 0 ] && [ "$extra" -lt 8 ] || return 1
  [ -z "$(tail -c "$extra" "$a" | tr -d '\000')" ] || return 1
  truncate -s "$size" "$a"
  at=$(od -An -tu4 -j60 -N4 "$b" | tr -d ' ')
  for f in "$a" "$b"; do
    printf '\000\000\000\000' | dd of="$f" bs=1 seek=$((at + 88)) conv=notrunc status=none
  done
  cmp -s "$a" "$b"
}
# flip_byte FILE OFFSET: changes one bit of the byte at OFFSET.
flip_byte() {
  local v
  v=$(od -An -tu1 -j"$2" -N1 "$1" | tr -d ' ')
  printf "\\$(printf %03o $((v ^ 1)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# check_signed ARCH DIR SUFFIX: the installer in DIR and everything it and
# the zip carry are signed by the test publisher; without their signatures
# they are the unsigned build's ($work/unsigned-ARCH); a changed byte
# breaks a signature. Unpacks into $work/signed-ARCH/ (zip/, setup/).
check_signed() {
  local arch=$1 dir=$2 suffix=$3 f
  local setup=LORMIX-$version$suffix-setup.exe zip=LORMIX-$version$suffix-portable.zip
  local x=$work/signed-$arch name=sign-$arch
  echo "signed release ($arch): $dir"
  rm -rf "$x"
  mkdir -p "$x/zip" "$x/setup" "$x/unsigned-setup"
  unzip -q -d "$x/zip" "$dir/$zip"
  7zz x -y -o"$x/setup" "$dir/$setup" >/dev/null
  7zz x -y -o"$x/unsigned-setup" "$work/unsigned-$arch/$setup" >/dev/null
  expect "$name" "the installer's signature holds against the test CA" verifies "$dir/$setup"
  for f in LORMIX.exe lormix-cli.exe; do
    expect "$name" "the zip's $f: its signature holds" verifies "$x/zip/LORMIX-$version/$f"
    expect "$name" "  without it, it is the unsigned build's $f" \
      unsigned_equal "$x/zip/LORMIX-$version/$f" "build/mingw-$arch/$f"
    expect "$name" "  the installer carries the same $f" cmp -s "$x/setup/$f" "$x/zip/LORMIX-$version/$f"
  done
  expect "$name" "the uninstaller the installer writes: its signature holds" verifies "$x/setup/Uninstall.exe"
  expect "$name" "  without it, it is the unsigned installer's uninstaller" \
    unsigned_equal "$x/setup/Uninstall.exe" "$x/unsigned-setup/Uninstall.exe"
  expect "$name" "README.txt and the installer's plug-ins are the unsigned installer's" \
    diff -r -x '*.exe' "$x/setup" "$x/unsigned-setup"
  expect "$name" "the zip's README.txt is the unsigned zip's" \
    cmp -s "$x/zip/LORMIX-$version/README.txt" <(unzip -p "$work/unsigned-$arch/$zip" "LORMIX-$version/README.txt")
  cp "$x/zip/LORMIX-$version/LORMIX.exe" "$x/changed-LORMIX.exe"
  flip_byte "$x/changed-LORMIX.exe" 4096
  expect "$name" "LORMIX.exe with one byte changed fails verification" fails_to_verify "$x/changed-LORMIX.exe"
  cp "$dir/$setup" "$x/changed-setup.exe"
  flip_byte "$x/changed-setup.exe" $(($(stat -c %s "$dir/$setup") / 2))
  expect "$name" "the installer with one byte changed fails verification" fails_to_verify "$x/changed-setup.exe"
}

for arch in i686 x86_64; do
  cp -a "build/mingw-$arch/release" "$work/unsigned-$arch"
done
# The password from a file here, from a variable in the second release below.
rc=0
LORMIX_SIGN_PKCS12=$keys/publisher.p12 LORMIX_SIGN_PASSWORD_FILE=$keys/publisher.pass \
  cmake --build --preset mingw-x86_64 --target lormix_release >"$work/sign-x86_64.log" 2>&1 || rc=$?
expect sign-x86_64 "the x86_64 release builds signed (exit code $rc)" test "$rc" -eq 0
check_folder x86_64 build/mingw-x86_64/release -x86_64 signed
check_signed x86_64 build/mingw-x86_64/release -x86_64

echo "scripts/release.sh, signed, twice: the same bytes"
sums_env=(LORMIX_SUMS_KEY="$keys/lormix-release.sec" LORMIX_SUMS_PUBKEY="$keys/lormix-release.pub")
rc=0
env LORMIX_SIGN_PKCS12="$keys/publisher.p12" LORMIX_SIGN_PASSWORD_FILE="$keys/publisher.pass" \
  LORMIX_SUMS_PASSWORD_FILE="$keys/sums.pass" "${sums_env[@]}" \
  bash scripts/release.sh </dev/null >"$work/release-signed-1.log" 2>&1 || rc=$?
expect release "scripts/release.sh with the test certificate and key ends with exit code 0 ($rc)" test "$rc" -eq 0
expect release "  it names the certificate it signs with" \
  grep -q '^signing with Authenticode: .*LORMIX test publisher.*valid until' "$work/release-signed-1.log"
rm -rf "$work/release-1"
cp -a build/release "$work/release-1"
deb=lormix_${version}_amd64.deb
downloads="LORMIX-$version-portable.zip LORMIX-$version-setup.exe SHA256SUMS SHA256SUMS.sig $deb"
expect release "  build/release holds $downloads" test "$(ls build/release | sort | xargs)" = "$(tr ' ' '\n' <<<"$downloads" | sort | xargs)"
expect release "  SHA256SUMS lists the installer, the zip and the .deb and matches them" \
  bash -c "cd build/release && test \"\$(cut -d' ' -f3 SHA256SUMS | sort | xargs)\" = '$(printf '%s\n' "LORMIX-$version-setup.exe" "LORMIX-$version-portable.zip" "$deb" | sort | xargs)' && sha256sum -c --quiet SHA256SUMS"
expect release "  SHA256SUMS.sig verifies with the public key" \
  signify-openbsd -V -q -p "$keys/lormix-release.pub" -x build/release/SHA256SUMS.sig -m build/release/SHA256SUMS
# The first hex digit of the first sum, changed.
first=$(head -c 1 build/release/SHA256SUMS)
sed "1s/^./$([ "$first" = a ] && echo b || echo a)/" build/release/SHA256SUMS >"$work/SHA256SUMS.changed"
expect release "  and fails for SHA256SUMS with a changed line" \
  bash -c "! signify-openbsd -V -q -p '$keys/lormix-release.pub' -x build/release/SHA256SUMS.sig -m '$work/SHA256SUMS.changed' 2>/dev/null"
rm -rf "$work/release-changed"
cp -a build/release "$work/release-changed"
flip_byte "$work/release-changed/$deb" 1000
expect release "  SHA256SUMS fails for a .deb with one byte changed" \
  bash -c "cd '$work/release-changed' && ! sha256sum -c --quiet SHA256SUMS >/dev/null 2>&1"
check_signed i686 build/release ""
rc=0
# (Assignments before the command, so that no password is an argument.)
LORMIX_SIGN_PASSWORD=$(head -n 1 "$keys/publisher.pass") LORMIX_SUMS_PASSWORD=$(head -n 1 "$keys/sums.pass") \
  env LORMIX_SIGN_PKCS12="$keys/publisher.p12" "${sums_env[@]}" bash scripts/release.sh </dev/null >"$work/release-signed-2.log" 2>&1 || rc=$?
expect release "scripts/release.sh again, the passwords from variables: exit code 0 ($rc)" test "$rc" -eq 0
for f in $downloads; do
  expect release "  $f: the same bytes as the first signed release" cmp -s "build/release/$f" "$work/release-1/$f"
done

echo "scripts/release.sh without a certificate or key: unsigned, as before"
rc=0
bash scripts/release.sh </dev/null >"$work/release-unsigned.log" 2>&1 || rc=$?
expect release "scripts/release.sh ends with exit code 0 ($rc)" test "$rc" -eq 0
expect release "  it says in one line that the release is unsigned" \
  test "$(grep -c '^unsigned\|^signing' "$work/release-unsigned.log")" = 1 -a \
       "$(grep -c '^unsigned release: no code-signing certificate (LORMIX_SIGN_PKCS12) and no checksum key (LORMIX_SUMS_KEY)' "$work/release-unsigned.log")" = 1
expect release "  no SHA256SUMS.sig" test ! -e build/release/SHA256SUMS.sig
for f in "LORMIX-$version-setup.exe" "LORMIX-$version-portable.zip"; do
  expect release "  $f is the unsigned build's" cmp -s "build/release/$f" "$work/unsigned-i686/$f"
done
expect release "  the .deb is the signed release's (it carries no Windows signature)" cmp -s "build/release/$deb" "$work/release-1/$deb"
rc=0
LORMIX_SIGN_PASSWORD="not the password" LORMIX_SIGN_PKCS12=$keys/publisher.p12 \
  bash scripts/release.sh </dev/null >"$work/release-wrong-password.log" 2>&1 || rc=$?
expect release "with a wrong password scripts/release.sh stops before it builds (exit code $rc)" \
  bash -c "test $rc -eq 1 && grep -qx 'error: LORMIX_SIGN_PKCS12: .*publisher.p12 does not open with the password given' '$work/release-wrong-password.log' && ! grep -q 'Release $version' '$work/release-wrong-password.log'"
echo "signing checks: $((SECONDS - signing_started)) s"

# --- install, run, uninstall under wine64 -----------------------------------------
# The signed x86_64 release: its installer, the programs it installs and its
# uninstaller, all signed, run.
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
for f in LORMIX.exe lormix-cli.exe; do
  expect install "the installed $f is the signed release's" cmp -s "$installdir/$f" "$work/signed-x86_64/zip/LORMIX-$version/$f"
done
expect install "the installed Uninstall.exe is the one the installer carries, signed" \
  cmp -s "$installdir/Uninstall.exe" "$work/signed-x86_64/setup/Uninstall.exe"
expect install "  its signature holds against the test CA" verifies "$installdir/Uninstall.exe"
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

# A few of stage 74's console cases and stage 50's window cases on the
# installed, signed programs (those stages run them all on the unsigned
# build; a signature is appended data the loader does not map).
cli=$work/cli
mkdir -p "$cli"
rc=0
(cd "$installdir" && timeout 60 wine ./lormix-cli.exe list </dev/null >"$root/$cli/list.out" 2>"$root/$cli/list.err") || rc=$?
expect signed-cli "lormix-cli.exe list: exit code 0 ($rc), the simulated adapter LMX00001 listed" \
  bash -c "test $rc -eq 0 && grep -q LMX00001 '$cli/list.out'"
rc=0
(cd "$installdir" && timeout 60 wine ./lormix-cli.exe update --simulate up-to-date --once </dev/null >"$root/$cli/simulate.out" 2>"$root/$cli/simulate.err") || rc=$?
expect signed-cli "lormix-cli.exe update --simulate up-to-date --once: exit code 3 ($rc), \"Device is up to date\"" \
  bash -c "test $rc -eq 3 && grep -q 'Device is up to date' '$cli/simulate.out'"
rc=0
timeout 120 wine "$driver" up-to-date "$installed_exe" "$(winpath "$work/e2e")" >"$cli/up-to-date.log" 2>&1 || rc=$?
expect signed-window "LORMIX.exe, the up-to-date case: exit code 0 ($rc)" test "$rc" -eq 0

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
