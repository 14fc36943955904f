#!/usr/bin/env bash
# Every test of LORMIX, from a fresh Debian machine: installs what is missing,
# builds from scratch where needed, and runs each stage in scripts/checks/ in
# order. Stops at the first stage that fails.
#
# A stage whose script has the line "# ci: beside FIRST LAST" mostly waits on
# the real clock and shares no build tree with stages FIRST to LAST, which
# wait too: it runs in the background from FIRST's start to its own end,
# and is joined (its output shown, its failure the run's) once LAST is done.
# A stage whose script has the line "# ci: native packages" needs only what
# the plain native build needs: the other packages install meanwhile.
set -euo pipefail
cd "$(dirname "$0")/.."
begun=$SECONDS
bash scripts/install-deps.sh --native
# The rest (cross compilers, Wine, the browser, the database server) installs
# in the background while the first stages build; any other stage waits for
# it. It is never ended half-way (dpkg would be left broken): an early exit
# waits for it too.
mkdir -p build
bash scripts/install-deps.sh >build/install-deps.log 2>&1 &
installing=$!
installed() {
  [ -n "$installing" ] || return 0
  local rc=0 t=$SECONDS
  wait "$installing" || rc=$?
  installing=""
  if ((rc != 0)); then
    cat build/install-deps.log
    echo "=== installing the packages FAILED with exit code $rc"
    exit "$rc"
  fi
  echo "=== the other packages are installed (waited $((SECONDS - t)) s for them)"
}
native_only() { grep -q '^# ci: native packages' "$1"; }
# Idle and all CPU time of the machine so far, in clock ticks: a stage that
# leaves the cores idle is where waiting work can go.
cpu_ticks() { awk '/^cpu / {print $5 + $6, $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9}' /proc/stat; }
idle_share() { echo "cores idle $((($3 - $1) * 100 / ($4 - $2 + 1)))%"; }

declare -A from to pid began ticks
for stage in scripts/checks/*.sh; do
  name=$(basename "$stage" .sh)
  if read -r _ _ _ first last < <(grep -m1 '^# ci: beside ' "$stage"); then
    from[$name]=$first to[$name]=$last
  fi
done
# A stage in the background is its own session, ended with the run.
end_background() {
  local name
  for name in "${!pid[@]}"; do kill -TERM -- "-${pid[$name]}" 2>/dev/null || true; done
  [ -z "$installing" ] || wait "$installing" 2>/dev/null || true
}
trap end_background EXIT

start=$SECONDS
for stage in scripts/checks/*.sh; do
  name=$(basename "$stage" .sh)
  [ -z "${from[$name]:-}" ] || continue
  native_only "$stage" || installed
  for b in "${!from[@]}"; do
    [ "${from[$b]}" = "${name%%-*}" ] || continue
    native_only "scripts/checks/$b.sh" || installed
    echo "=== $b (in the background, beside ${from[$b]} to ${to[$b]})"
    setsid bash "scripts/checks/$b.sh" </dev/null >"build/stage-$b.log" 2>&1 &
    pid[$b]=$! began[$b]=$SECONDS ticks[$b]=$(cpu_ticks)
  done
  echo "=== $name"
  t=$SECONDS
  read -r idle0 all0 < <(cpu_ticks)
  bash "$stage"
  echo "=== $name: ok in $((SECONDS - t)) s, $(idle_share "$idle0" "$all0" $(cpu_ticks))"
  for b in "${!to[@]}"; do
    [ "${to[$b]}" = "${name%%-*}" ] && [ -n "${pid[$b]:-}" ] || continue
    rc=0
    wait "${pid[$b]}" || rc=$?
    unset "pid[$b]"
    echo "=== $b (from the background)"
    cat "build/stage-$b.log"
    if ((rc != 0)); then
      echo "=== $b: FAILED with exit code $rc"
      exit "$rc"
    fi
    echo "=== $b: ok in $((SECONDS - began[$b])) s beside ${from[$b]} to ${to[$b]}, $(idle_share ${ticks[$b]} $(cpu_ticks))"
  done
done
installed
echo "=== all stages passed in $((SECONDS - start)) s, $((SECONDS - begun)) s with the installs"
