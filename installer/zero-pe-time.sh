#!/bin/sh
# Zeroes the link time in a PE file's header (makensis runs this on the
# installer's header through !packhdr, before it computes its own checksum).
set -eu
file=$1
# e_lfanew: the header's offset, at 0x3C; the time is 8 bytes into the header.
at=$(od -An -tu4 -j60 -N4 "$file" | tr -d ' ')
[ "$(od -An -c -j"$at" -N2 "$file" | tr -d ' ')" = PE ] || { echo "zero-pe-time.sh: $file is not a PE file" >&2; exit 1; }
printf '\000\000\000\000' | dd of="$file" bs=1 seek=$((at + 8)) conv=notrunc status=none
