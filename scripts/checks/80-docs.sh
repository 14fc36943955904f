#!/usr/bin/env bash
# The documentation's terminal samples run as written: every `$ ` line in
# README.md and docs/*.md is a cram transcript (indented by four spaces; other
# code is fenced with ``` and not run), checked against the output shown, with
# (re) and (glob) lines where values vary; a ``` block left open fails the
# stage. The commands are those a user has
# after installing the .deb (lormix, lormix-replay), put on PATH from the
# build; the many-adapter sample runs its adapters through the USB emulator
# (lormix-usb-emu, the LORMIX_USB_TESTS build). The files run side by side:
# their samples mostly wait on the real clock.
#
# A changed output fails the stage and cram prints the diff. To take a new
# output as the sample after checking it:
#   LORMIX_DOCS_ACCEPT=1 bash scripts/checks/80-docs.sh     (cram3 -i -y)
# Work files land in build/docs/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
tree=$root/build/native

# Every ``` code block is closed: one left open turns the rest of its page
# into code.
unclosed=0
for f in README.md docs/*.md; do
  at=$(awk '/^ *```/ { if (open) open = 0; else { open = 1; at = NR } } END { if (open) print at }' "$f")
  [ -z "$at" ] || { echo "$f:$at: a \`\`\` code block that is never closed"; unclosed=1; }
done
[ "$unclosed" = 0 ] || { echo "close each code block with a line of three backquotes"; exit 1; }

# Every file a page links to exists (web addresses and anchors aside).
dead=0
for f in README.md docs/*.md; do
  while read -r target; do
    target=${target%%#*}
    [ -z "$target" ] || [ -e "$(dirname "$f")/$target" ] || { echo "$f: links to $target, which does not exist"; dead=1; }
  done < <(grep -oE '\]\([^)]+\)' "$f" | sed -E 's/^\]\((.*)\)$/\1/' | grep -v '://' || true)
done
[ "$dead" = 0 ] || { echo "a link leads nowhere: fix its path or add the page"; exit 1; }

trap 'cmake --preset native -DLORMIX_USB_TESTS=OFF >/dev/null' EXIT
cmake --preset native -DLORMIX_USB_TESTS=ON >/dev/null
cmake --build --preset native -j "$(nproc)" --target lormix lormix-sim lormix-replay lormix-usb-emu

out=$root/build/docs
rm -rf "$out"
mkdir -p "$out/bin" "$out/tmp"
# What the .deb puts on PATH, and the emulator the many-adapter sample runs in.
# lormix finds lormix-sim beside its real path (the build folder).
ln -s "$tree/lormix" "$tree/replay/lormix-replay" "$tree/tests/usb/lormix-usb-emu" "$out/bin/"
# docs/central-records.md starts a scratch database server with the stages' helper.
ln -s "$root/scripts/pg-common.sh" "$out/bin/"
export PATH=$out/bin:$PATH
# cram sets its own locale and time zone (C, GMT) and works in a fresh folder
# under TMPDIR for each file.
export TMPDIR=$out/tmp

files=(README.md docs/*.md)
accept=()
[ -n "${LORMIX_DOCS_ACCEPT:-}" ] && accept=(-i -y)
pids=()
for f in "${files[@]}"; do
  grep -q '^    \$ ' "$f" || continue
  log=$out/$(basename "$f" .md).log
  # cram leaves FILE.err beside the file it runs: a copy, unless the new
  # output is being taken into the file itself.
  run=$f
  if [ -z "${LORMIX_DOCS_ACCEPT:-}" ]; then
    run=$out/src/$f
    mkdir -p "$(dirname "$run")"
    cp "$f" "$run"
  fi
  cram3 --shell=/bin/bash --indent=4 "${accept[@]}" "$run" >"$log" 2>&1 &
  pids+=("$!:$f:$log")
done
failed=0
for entry in "${pids[@]}"; do
  IFS=: read -r pid f log <<<"$entry"
  if wait "$pid"; then
    echo "$f: samples match ($(grep -c '^    \$ ' "$f") commands)"
  else
    failed=1
    echo "$f: a sample does not match:"
    cat "$log"
  fi
done
exit "$failed"
