#!/usr/bin/env bash
# Runs lormix_campaign over a range of seeds split across the cores and sums
# the figures of all parts. Used by the campaign stages.
#
#   campaign-run.sh BINARY FIRST COUNT OUTDIR [ARGS...]
#
# ARGS go to every part (--cycle command: the command line's cycle).
#
# Prints each failing seed with the command that replays it, any sanitizer
# report, the seed ranges and the summed figures (maxima for "longest ...");
# the figures also land in OUTDIR/figures.txt. Exit status 1 when a seed
# failed or a sanitizer spoke.
set -euo pipefail
bin=$1 first=$2 seeds=$3 out=$4
shift 4
jobs=$(nproc)
rm -rf "$out"
mkdir -p "$out"
per=$(((seeds + jobs - 1) / jobs))
pids=()
for ((j = 0; j < jobs; j++)); do
  start=$((first + j * per))
  count=$((seeds - j * per < per ? seeds - j * per : per))
  ((count > 0)) || break
  "$bin" "$@" --first "$start" --count "$count" >"$out/part$j.txt" 2>&1 &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done

grep -h -A1 '^FAIL' "$out"/part*.txt || true
grep -h -E 'ERROR: (Address|Leak)Sanitizer|runtime error' "$out"/part*.txt && failed=1
grep -h '^seeds 0x' "$out"/part*.txt
awk '/^seeds 0x|^FAIL|^  reproduce/ {next}
  match($0, /: [0-9]+$/) { k = substr($0, 1, RSTART - 1); v = substr($0, RSTART + 2) + 0
    if (k ~ /^longest/) { if (v > s[k]) s[k] = v } else s[k] += v }
  END { for (k in s) print k ": " s[k] }' "$out"/part*.txt | sort >"$out/figures.txt"
cat "$out/figures.txt"
exit "$failed"
