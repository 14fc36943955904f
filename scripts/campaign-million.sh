#!/usr/bin/env bash
# The million-seed campaign of stages 60 and 99: COUNT seeds from FIRST in
# the window program's cycle, then the same seeds in the command line's cycle
# (recorded, verified, stopped at random moments), on the plain native build.
# Both logs go to OUTDIR/log.txt; OUTDIR/rc gets 1 when either failed.
#
#   campaign-million.sh FIRST COUNT OUTDIR
set -uo pipefail
cd "$(dirname "$0")/.."
first=$1 count=$2 out=$3
bin=build/native/tests/campaign/lormix_campaign
rc=0
bash scripts/campaign-run.sh "$bin" "$first" "$count" "$out/run" >"$out/log.txt" 2>&1 || rc=1
echo "campaign: the command line's cycle, with random stops" >>"$out/log.txt"
bash scripts/campaign-run.sh "$bin" "$first" "$count" "$out/run-command" --cycle command >>"$out/log.txt" 2>&1 || rc=1
echo "$rc" >"$out/rc"
