#!/usr/bin/env bash
# The seeded fault campaign (tests/campaign/, docs/reliability.md): the real
# update worker against drawn line faults and misbehaving devices, in virtual
# time. LORMIX_CAMPAIGN_SEEDS seeds (default 12000) built with ASan+UBSan,
# split over the cores; any broken invariant or sanitizer report fails the
# stage, and each failing seed is printed with the command that replays it.
#
# The million seeds after these run in the background from stage 15 on
# (scripts/checks/15-campaign-start.sh); stage 99 collects them.
#
# A longer soak: LORMIX_CAMPAIGN_SEEDS=1000000 LORMIX_CAMPAIGN_FIRST=20000 bash scripts/checks/60-campaign.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
seeds=${LORMIX_CAMPAIGN_SEEDS:-12000}
first=${LORMIX_CAMPAIGN_FIRST:-0}

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$(nproc)" --target lormix_campaign
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:quarantine_size_mb=32:malloc_context_size=8
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/campaign-run.sh build/asan/tests/campaign/lormix_campaign "$first" "$seeds" build/asan/campaign
# The same seeds through the command line's cycle: recorded, and verified on
# the device after the final frame (units may also acknowledge a final frame
# falsely here).
echo "campaign: the command line's cycle"
bash scripts/campaign-run.sh build/asan/tests/campaign/lormix_campaign "$first" "$seeds" build/asan/campaign-command \
  --cycle command
