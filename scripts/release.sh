#!/usr/bin/env bash
# Builds the release into build/release/ (nothing else in that folder):
#   LORMIX-<version>-setup.exe      the 32-bit installer
#   LORMIX-<version>-portable.zip   LORMIX.exe, lormix-cli.exe and README.txt
#   lormix_<version>_amd64.deb      the Linux package of the command line
#   SHA256SUMS                      the three files' SHA-256
#   SHA256SUMS.sig                  its signify signature, given a checksum key
# (the Windows files are made in build/mingw-i686/release/, the .deb in
# build/native/).
#
# Signing, all of it from the environment or from files, never from this
# command's arguments (docs/release-signing.md):
#   LORMIX_SIGN_PKCS12          Authenticode: the code-signing certificate, its
#                               chain and key (.p12/.pfx); with
#   LORMIX_SIGN_PASSWORD_FILE   a file holding its password (first line), or
#   LORMIX_SIGN_PASSWORD        the password itself
#   LORMIX_SIGN_TIMESTAMP_URL   optional: an RFC 3161 time-stamp server
#   LORMIX_SUMS_KEY             the signify secret key that signs SHA256SUMS;
#                               its passphrase, if it has one, from
#   LORMIX_SUMS_PASSWORD_FILE or LORMIX_SUMS_PASSWORD (else signify asks)
#   LORMIX_SUMS_PUBKEY          the public key SHA256SUMS.sig is checked
#                               against (default packaging/lormix-release.pub)
# Without them the release is unsigned, as before, and says so in one line.
#
# Reproducible: the same commit gives the same bytes, signed or not. The
# signing time is SOURCE_DATE_EPOCH, so the same key signs to the same bytes
# (a time-stamp, made by its server when signing, is the exception).
# SOURCE_DATE_EPOCH is honoured; unset, it is the time of the last commit.
# Uncommitted changes are built but warned about, since no commit then
# describes the release.
set -euo pipefail
started_in=$PWD
cd "$(dirname "$0")/.."
root=$PWD

if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
elif command -v sudo >/dev/null; then
  sudo bash scripts/install-deps.sh
fi

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || {
    echo "error: no git history here: set SOURCE_DATE_EPOCH to the release time (seconds since 1970)" >&2
    exit 1
  }
fi
export SOURCE_DATE_EPOCH
if [ -n "$(git status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  echo "warning: the working tree has uncommitted changes; this release matches no commit" >&2
fi

# --- what signs, checked before anything is built ---------------------------------
die() { echo "error: $*" >&2; exit 1; }
# password_in NAME: the password named by NAME_FILE or NAME, on standard output.
password_in() {
  local file_var=$1_FILE
  if [ -n "${!file_var:-}" ]; then
    head -n 1 "${!file_var}"
  elif [ -n "${!1+set}" ]; then
    printf '%s\n' "${!1}"
  else
    return 1
  fi
}
# Files named relative to where this command was started, read from elsewhere.
for var in LORMIX_SIGN_PKCS12 LORMIX_SIGN_PASSWORD_FILE LORMIX_SUMS_KEY LORMIX_SUMS_PASSWORD_FILE LORMIX_SUMS_PUBKEY; do
  if [ -n "${!var:-}" ]; then
    printf -v "$var" '%s' "$(cd "$started_in" && realpath -m "${!var}")"
    [ -r "${!var}" ] || die "$var: cannot read ${!var}"
  fi
done
code_signing=
if [ -n "${LORMIX_SIGN_PKCS12:-}" ]; then
  [ -n "${LORMIX_SIGN_PASSWORD_FILE:-}${LORMIX_SIGN_PASSWORD+set}" ] ||
    die "LORMIX_SIGN_PKCS12 is set: give its password in LORMIX_SIGN_PASSWORD_FILE or LORMIX_SIGN_PASSWORD"
  # Opened once here, so that a wrong password stops the release before the
  # build; the password goes to openssl through a pipe (-passin fd:N).
  subject=$(openssl pkcs12 -in "$LORMIX_SIGN_PKCS12" -nokeys -clcerts -passin fd:3 3< <(password_in LORMIX_SIGN_PASSWORD) 2>/dev/null |
            openssl x509 -noout -subject -enddate -nameopt oneline 2>/dev/null | sed 's/^subject=//; s/^notAfter=/valid until /' | paste -sd ';' | sed 's/;/; /') ||
    die "LORMIX_SIGN_PKCS12: $LORMIX_SIGN_PKCS12 does not open with the password given"
  code_signing="Authenticode: $subject${LORMIX_SIGN_TIMESTAMP_URL:+; time-stamps from $LORMIX_SIGN_TIMESTAMP_URL}"
  export LORMIX_SIGN_PKCS12 LORMIX_SIGN_PASSWORD_FILE LORMIX_SIGN_TIMESTAMP_URL
  [ -z "${LORMIX_SIGN_PASSWORD+set}" ] || export LORMIX_SIGN_PASSWORD
else
  # Never inherited half-way by the build below.
  unset LORMIX_SIGN_PASSWORD LORMIX_SIGN_PASSWORD_FILE LORMIX_SIGN_TIMESTAMP_URL
fi
sums_pubkey=${LORMIX_SUMS_PUBKEY:-$root/packaging/lormix-release.pub}
if [ -n "${LORMIX_SUMS_KEY:-}" ]; then
  [ -r "$sums_pubkey" ] || die "no public key $sums_pubkey to check SHA256SUMS.sig against (LORMIX_SUMS_PUBKEY)"
fi
if [ -z "$code_signing" ] && [ -z "${LORMIX_SUMS_KEY:-}" ]; then
  echo "unsigned release: no code-signing certificate (LORMIX_SIGN_PKCS12) and no checksum key (LORMIX_SUMS_KEY); see docs/release-signing.md"
elif [ -z "$code_signing" ]; then
  echo "unsigned programs: no code-signing certificate (LORMIX_SIGN_PKCS12); see docs/release-signing.md"
elif [ -z "${LORMIX_SUMS_KEY:-}" ]; then
  echo "signing with $code_signing"
  echo "unsigned SHA256SUMS: no checksum key (LORMIX_SUMS_KEY); see docs/release-signing.md"
else
  echo "signing with $code_signing"
fi

# --- the Windows release and the Linux package -------------------------------------
cmake --preset mingw-i686 >/dev/null
cmake --build --preset mingw-i686 -j 2 --target lormix_release
(cd build/mingw-i686/release && sha256sum -c --quiet SHA256SUMS)
# The .deb holds what packaging/CMakeLists.txt installs: only those targets
# are built (cpack installs, it builds nothing). SOURCE_DATE_EPOCH dates its
# changelog and files, so two runs here give the same bytes.
cmake --preset native >/dev/null
cmake --build --preset native -j 2 --target lormix lormix-sim lormix-replay lormix_man lormix_deb_doc
rm -f build/native/lormix_*.deb
(cd build/native && cpack -G DEB >/dev/null)

out=build/release
rm -rf "$out"
mkdir -p "$out"
cp build/mingw-i686/release/*-setup.exe build/mingw-i686/release/*-portable.zip build/native/lormix_*.deb "$out/"
cd "$out"
LC_ALL=C sha256sum $(LC_ALL=C ls) >SHA256SUMS
if [ -n "${LORMIX_SUMS_KEY:-}" ]; then
  # signify asks for the key's passphrase on the terminal; without one (setsid
  # leaves it none) it reads standard input: a pipe from the file or variable.
  if passphrase=$(password_in LORMIX_SUMS_PASSWORD); then
    setsid -w signify-openbsd -S -s "$LORMIX_SUMS_KEY" -m SHA256SUMS -x SHA256SUMS.sig < <(printf '%s\n' "$passphrase")
  else
    signify-openbsd -S -s "$LORMIX_SUMS_KEY" -m SHA256SUMS -x SHA256SUMS.sig
  fi
  unset passphrase
  signify-openbsd -V -q -p "$sums_pubkey" -x SHA256SUMS.sig -m SHA256SUMS ||
    die "SHA256SUMS.sig does not verify with $sums_pubkey: LORMIX_SUMS_KEY is not its secret key"
fi
sha256sum -c --quiet SHA256SUMS
echo "release in $out:"
ls -l
