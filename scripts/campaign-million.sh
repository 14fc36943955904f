#!/usr/bin/env bash
# The million-seed campaign of stages 15 and 99: COUNT seeds from FIRST in
# the window program's cycle, then the same seeds in the command line's cycle
# (recorded, verified, stopped at random moments), with BINARY (the plain
# native build's lormix_campaign). Both logs go to OUTDIR/log.txt; OUTDIR/rc
# gets 1 when either failed.
#
#   campaign-million.sh BINARY FIRST COUNT OUTDIR
set -uo pipefail
cd "$(dirname "$0")/.."
bin=$1 first=$2 count=$3 out=$4
rc=0
bash scripts/campaign-run.sh "$bin" "$first" "$count" "$out/run" >"$out/log.txt" 2>&1 || rc=1
echo "campaign: the command line's cycle, with random stops" >>"$out/log.txt"
bash scripts/campaign-run.sh "$bin" "$first" "$count" "$out/run-command" --cycle command >>"$out/log.txt" 2>&1 || rc=1
echo "$rc" >"$out/rc"
