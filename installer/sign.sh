#!/usr/bin/env bash
# sign.sh FILE DESCRIPTION: puts an Authenticode signature on the Windows
# program FILE, in place, with osslsigncode (SHA-256). installer/package.cmake
# runs it on LORMIX.exe and lormix-cli.exe, and makensis on the installer
# (!finalize) and on the uninstaller it carries (!uninstfinalize).
# DESCRIPTION is the program name Windows shows beside the publisher (UAC).
#
# Everything secret comes from the environment, never from the command line
# (which any user of the machine can read in the process list):
#   LORMIX_SIGN_PKCS12          the certificate, its chain and its key (.p12/.pfx)
#   LORMIX_SIGN_PASSWORD_FILE   a file whose first line is the PKCS#12 password, or
#   LORMIX_SIGN_PASSWORD        the password itself
#   LORMIX_SIGN_TIMESTAMP_URL   optional: an RFC 3161 time-stamp server
#   SOURCE_DATE_EPOCH           the signing time: the same key, the same file
#                               and the same time give the same bytes (a
#                               time-stamp, the server's, differs every time)
set -euo pipefail
file=$1 description=$2
: "${LORMIX_SIGN_PKCS12:?sign.sh: LORMIX_SIGN_PKCS12 names no certificate}"
: "${SOURCE_DATE_EPOCH:?sign.sh: SOURCE_DATE_EPOCH is not set}"

args=(sign -pkcs12 "$LORMIX_SIGN_PKCS12" -h sha256 -n "$description" -time "$SOURCE_DATE_EPOCH")
if [ -n "${LORMIX_SIGN_TIMESTAMP_URL:-}" ]; then
  args+=(-ts "$LORMIX_SIGN_TIMESTAMP_URL")
fi
signed=$file.signing
rm -f "$signed"
trap 'rm -f "$signed"' EXIT
# The password reaches osslsigncode through a pipe (-readpass /dev/fd/N),
# not its arguments; printf is the shell's own, so it runs as no process.
if [ -n "${LORMIX_SIGN_PASSWORD_FILE:-}" ]; then
  osslsigncode "${args[@]}" -readpass "$LORMIX_SIGN_PASSWORD_FILE" -in "$file" -out "$signed" >/dev/null
elif [ -n "${LORMIX_SIGN_PASSWORD+set}" ]; then
  osslsigncode "${args[@]}" -readpass <(printf '%s' "$LORMIX_SIGN_PASSWORD") -in "$file" -out "$signed" >/dev/null
else
  echo "sign.sh: set LORMIX_SIGN_PASSWORD_FILE or LORMIX_SIGN_PASSWORD (the PKCS#12 password)" >&2
  exit 1
fi
mv -f "$signed" "$file"
