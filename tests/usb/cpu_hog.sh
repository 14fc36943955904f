#!/usr/bin/env bash
# Runs a command on a loaded machine: one busy loop per core (nproc; or
# LORMIX_HOG_LOOPS of them) beside it, at this script's own priority, which
# is the command's, for as long as the command runs.
#   cpu_hog.sh COMMAND [ARGS...]
# Exit code: the command's. The emulated adapters (lormix-usb-emu) run their
# emulation at a higher priority than the command (nice 10 below it, as
# root), so the load starves the host side only: what the emulated chip then
# drops (overrun=) is the host's doing.
set -uo pipefail
loops=${LORMIX_HOG_LOOPS:-$(nproc)}
pids=()
stop() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  wait "${pids[@]}" 2>/dev/null
  pids=()
}
trap stop EXIT
trap 'stop; exit 130' INT
trap 'stop; exit 143' TERM
for _ in $(seq "$loops"); do
  bash -c 'while :; do :; done' &
  pids+=($!)
done
rc=0
"$@" || rc=$?
stop
exit "$rc"
