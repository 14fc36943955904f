#!/usr/bin/env bash
# Installs what building, running and testing LORMIX need on Debian (run as root).
# Only missing packages are fetched, so a second run costs a few dpkg queries.
#   scripts/install-deps.sh            everything
#   scripts/install-deps.sh --native   only what the plain native build and its
#                                      suite need (the test run installs the
#                                      rest while that builds)
set -euo pipefail
packages=(
  cmake ninja-build g++ make libgtest-dev libbenchmark-dev
  dpkg-dev file pkgconf libftdi1-dev libusb-1.0-0-dev
  zip unzip git procps nlohmann-json3-dev openssl
  unixodbc unixodbc-dev
)
if [ "${1:-}" != --native ]; then
  packages+=(
    clang libclang-rt-14-dev
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64 mingw-w64-tools
    wine wine64 fonts-wine xvfb xauth xdotool imagemagick
    umockdev libumockdev-dev nsis lintian chromium python3-cram
    osslsigncode signify-openbsd 7zip
    odbc-postgresql postgresql-15 postgresql-client-15
  )
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
