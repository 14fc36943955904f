#!/usr/bin/env bash
# Builds the release: the 32-bit LORMIX.exe, its installer
# LORMIX-<version>-setup.exe, the portable zip LORMIX-<version>-portable.zip
# and SHA256SUMS, in build/mingw-i686/release/ (nothing else in that folder).
#
# Reproducible: the same commit gives the same bytes. SOURCE_DATE_EPOCH is
# honoured; unset, it is the time of the last commit. Uncommitted changes are
# built but warned about, since no commit then describes the release.
set -euo pipefail
cd "$(dirname "$0")/.."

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

cmake --preset mingw-i686 >/dev/null
cmake --build --preset mingw-i686 -j 2 --target lormix_release
cd build/mingw-i686/release
sha256sum -c --quiet SHA256SUMS
echo "release in build/mingw-i686/release:"
ls -l
