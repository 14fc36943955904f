#!/usr/bin/env bash
# Every test of LORMIX, from a fresh Debian machine: installs what is missing,
# builds from scratch where needed, and runs each stage in scripts/checks/ in
# order. Stops at the first stage that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Idle and all CPU time of the machine so far, in clock ticks: a stage that
# leaves the cores idle is where waiting work can go.
cpu_ticks() { awk '/^cpu / {print $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat; }
start=$SECONDS
for stage in scripts/checks/*.sh; do
  echo "=== $(basename "$stage" .sh)"
  t=$SECONDS
  read -r idle0 all0 < <(cpu_ticks)
  bash "$stage"
  read -r idle1 all1 < <(cpu_ticks)
  echo "=== $(basename "$stage" .sh): ok in $((SECONDS - t)) s, cores idle $(((idle1 - idle0) * 100 / (all1 - all0 + 1)))%"
done
echo "=== all stages passed in $((SECONDS - start)) s"
