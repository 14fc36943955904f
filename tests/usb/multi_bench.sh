#!/usr/bin/env bash
# The multi-adapter benchmark: N emulated adapters (tests/usb/) updating one
# device each at once with lormix update --all, against one adapter alone.
#   multi_bench.sh [--hog] [N...]   (default: 1 2 4 8)
# Per N: the slowest device's cycle (duration_ms of its record) and the
# wall time until every device's record was written, both against N=1; the CPU the
# lormix processes (supervisor and workers) used per adapter, and the
# emulation's own CPU (umockdev and the simulated lines, not the host's cost);
# the received bytes the emulated chips had to drop because the host did not
# take them in time (overrun, over all adapters: should be 0) and the frames
# the devices' records say were sent again.
# --hog: every run with one busy loop per core beside it (tests/usb/cpu_hog.sh),
# at the command's priority; the emulation runs above it (as root).
# Needs the emulated-USB build (LORMIX_USB_TESTS=ON): builds lormix and
# lormix-usb-emu with it first when they are not there.
set -euo pipefail
cd "$(dirname "$0")/../.."
tree=$PWD/build/native
out=$tree/multi-bench
if [ ! -x "$tree/tests/usb/lormix-usb-emu" ] || [ ! -x "$tree/lormix" ]; then
  echo "multi_bench: building the emulated-USB targets first (cmake --preset native -DLORMIX_USB_TESTS=ON)" >&2
  trap 'cmake --preset native -DLORMIX_USB_TESTS=OFF >/dev/null' EXIT  # as stage 45 leaves it
  cmake --preset native -DLORMIX_USB_TESTS=ON >/dev/null
  cmake --build --preset native -j "$(nproc)" --target lormix lormix-usb-emu >/dev/null
fi
mkdir -p "$out"
hog=()
if [ "${1:-}" = --hog ]; then
  hog=(bash "$PWD/tests/usb/cpu_hog.sh")
  shift
fi
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 2 4 8)
[ "${counts[0]}" = 1 ] || counts=(1 "${counts[@]}")

[ ${#hog[@]} -eq 0 ] || echo "multi_bench: with $(nproc) busy loop(s) beside every run"
printf '%-8s %14s %8s %12s %8s %18s %16s %9s %8s\n' adapters slowest-cycle-ms ratio wall-ms ratio \
  lormix-cpu-ms/adapter emulation-cpu-ms overrun retried
base_cycle=0 base_wall=0
for n in "${counts[@]}"; do
  rm -f "$out/$n.jsonl"
  rc=0
  timeout 300 "${hog[@]}" "$tree/tests/usb/lormix-usb-emu" --adapters "$n" --scenario replace --interrupt-after-records "$out/$n.jsonl" "$n" \
    --result "$out/$n.result" -- "$tree/lormix" update --all --record "$out/$n.jsonl" \
    </dev/null >"$out/$n.out" 2>"$out/$n.err" || rc=$?
  # The stop comes once every device's record is written: at the last
  # commit itself, a worker starved by a busy machine may not yet have read
  # its R6 (then rightly "unconfirmed"). A record may still say
  # "acknowledged" (it said R6 and was not seen after it).
  committed=0
  [ -f "$out/$n.jsonl" ] && committed=$(grep -cE '"state":"(committed|acknowledged)"' "$out/$n.jsonl" || true)
  if [ "$rc" != 7 ] || [ "$committed" != "$n" ]; then
    echo "multi_bench: $n adapters: exit code $rc, $committed of $n committed (see $out/$n.err)" >&2
    exit 1
  fi
  cycle=$(grep -o '"duration_ms":[0-9]*' "$out/$n.jsonl" | cut -d: -f2 | sort -n | tail -1)
  usage=$(grep -o 'wall=.*' "$out/$n.result")
  wall=$(sed -E 's/wall=([0-9]+)ms.*/\1/' <<<"$usage")
  cpu=$(sed -E 's/.*command-cpu=([0-9]+)ms.*/\1/' <<<"$usage")
  emu_cpu=$(sed -E 's/.*emulation-cpu=([0-9]+)ms.*/\1/' <<<"$usage")
  overrun=$(grep -o 'overrun=[0-9]*' "$out/$n.result" | awk -F= '{s += $2} END {print s + 0}')
  retried=$(grep -o '"retried_frames":[0-9]*' "$out/$n.jsonl" | awk -F: '{s += $2} END {print s + 0}')
  if [ "$n" = 1 ]; then base_cycle=$cycle base_wall=$wall; fi
  printf '%-8s %14s %8s %12s %8s %18s %16s %9s %8s\n' "$n" "$cycle" \
    "$(awk -v a="$cycle" -v b="$base_cycle" 'BEGIN{printf "%.3fx", a/b}')" "$wall" \
    "$(awk -v a="$wall" -v b="$base_wall" 'BEGIN{printf "%.3fx", a/b}')" "$((cpu / n))" "$emu_cpu" \
    "$overrun" "$retried"
done
