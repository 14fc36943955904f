#!/usr/bin/env bash
# Starts the million-seed campaign (LORMIX_CAMPAIGN_MILLION seeds, default
# 1000000; 0 for none) in each cycle, the window program's and the command
# line's with its random stops, on the plain build of stage 10, in the
# background: an idle-class job that takes a core only when no stage wants
# it, so it fills the builds' single-threaded steps and the stages that wait
# on the real clock. A stage that measures time stops it meanwhile
# (campaign_paused in scripts/stage-common.sh). Stage 99 collects it.
#
# The seeds follow stage 60's sanitizer range, so none runs twice. The binary
# is copied first: a later stage may rebuild the tree it came from.
# ci: native packages
set -euo pipefail
cd "$(dirname "$0")/../.."
million=${LORMIX_CAMPAIGN_MILLION:-1000000}
((million > 0)) || { echo "campaign: no million-seed run (LORMIX_CAMPAIGN_MILLION=0)"; exit 0; }
first=$((${LORMIX_CAMPAIGN_FIRST:-0} + ${LORMIX_CAMPAIGN_SEEDS:-12000}))
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target lormix_campaign
out=build/campaign-million
rm -rf "$out"
mkdir -p "$out"
cp build/native/tests/campaign/lormix_campaign "$out/"
# Its own session is its own scheduling group where the kernel groups
# sessions (autogroup), and a group weighs as much as any session whatever
# its tasks' class: the idle class alone still took half the machine from
# the stages. So the group's own weight goes to the least too, set from
# inside the new session (set from here, it could still be ours).
setsid nohup chrt --idle 0 bash -c 'if [ -w /proc/self/autogroup ]; then echo 19 >/proc/self/autogroup; fi
  exec bash scripts/campaign-million.sh "$@"' campaign "$out/lormix_campaign" "$first" "$million" "$out" \
  </dev/null >/dev/null 2>&1 &
echo $! >"$out/pid"
echo "campaign: $million more seeds from $first in each cycle on the plain build, in the background (stage 99 collects them)"
