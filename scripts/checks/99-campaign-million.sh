#!/usr/bin/env bash
# Collects the million-seed campaign that stage 15 started in the background
# (plain native build, lowest priority; both cycles, scripts/campaign-million.sh):
# waits for it, prints its figures and fails on any broken invariant, each
# failing seed with its reproduce line. Run alone, it runs the seeds itself.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/stage-common.sh
out=build/campaign-million
million=${LORMIX_CAMPAIGN_MILLION:-1000000}
((million > 0)) || { echo "campaign: no million-seed run (LORMIX_CAMPAIGN_MILLION=0)"; exit 0; }
if [ ! -d "$out" ]; then
  cmake --preset native >/dev/null
  cmake --build --preset native -j "$(nproc)" --target lormix_campaign
  mkdir -p "$out"
  bash scripts/campaign-million.sh build/native/tests/campaign/lormix_campaign "$((${LORMIX_CAMPAIGN_FIRST:-0} + ${LORMIX_CAMPAIGN_SEEDS:-12000}))" "$million" "$out"
fi
waited=$SECONDS
# A stage that stopped it for a measurement and died before it could go on
# must not leave this waiting for ever.
if group=$(campaign_group); then kill -CONT -- "-$group" 2>/dev/null || true; fi
while [ ! -f "$out/rc" ]; do
  if group=$(campaign_group) && ! kill -0 "$group" 2>/dev/null && [ ! -f "$out/rc" ]; then
    echo "FAIL: the background campaign ended without a result; see $out/log.txt"
    exit 1
  fi
  sleep 2
done
echo "campaign: waited $((SECONDS - waited)) s for the background run"
cat "$out/log.txt"
exit "$(cat "$out/rc")"
