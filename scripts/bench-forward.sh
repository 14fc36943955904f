#!/usr/bin/env bash
# Benchmark of the central records: forwards N generated records (default
# 1,000,000; lormix_report_bench's year of a busy line, which also times the
# file report) into a PostgreSQL 15 of its own (scripts/pg-common.sh), then
# runs report --from over them. Prints records/s and peak memory of each
# process, and report --from's time against the file report's. Not a test.
#   scripts/bench-forward.sh [N]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pg-common.sh
n=${1:-1000000}
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target lormix-sim lormix_report_bench >/dev/null
bin=$PWD/build/native
work=$(mktemp -d /tmp/lormix-bench.XXXXXX)
trap 'pg_cleanup; rm -rf "$work"' EXIT
pg_start
pg_sql postgres "CREATE DATABASE bench" >/dev/null
dsn=$(pg_dsn bench)
"$bin/lormix-sim" forward --init --to "$dsn" >/dev/null

# timed LABEL COMMAND...: wall time and peak memory of COMMAND (GNU time's).
timed() {
  local label=$1
  shift
  /usr/bin/env time -f "%e %M" -o "$work/time" "$@" >"$work/$label.out" 2>"$work/$label.err"
  read -r secs kb <"$work/time"
  echo "$secs $kb"
}
"$bin/tests/bench/lormix_report_bench" "$bin/lormix-sim" "$n" 100000 "$work/records.jsonl" | tee "$work/file-report"
read -r fsecs fkb < <(timed file-report "$bin/lormix-sim" report "$work/records.jsonl" --json)
read -r secs kb < <(timed forward "$bin/lormix-sim" forward "$work/records.jsonl" --to "$dsn")
cat "$work/forward.out"
awk -v n="$n" -v s="$secs" -v kb="$kb" 'BEGIN { printf "forward: %d records in %.2f s, %.0f records/s, peak memory %.1f MB\n", n, s, n / s, kb / 1024 }'
# A copy elsewhere: no progress noted for it, every record is offered and refused by the key.
cp "$work/records.jsonl" "$work/copy.jsonl"
read -r secs2 kb2 < <(timed again "$bin/lormix-sim" forward "$work/copy.jsonl" --to "$dsn")
cat "$work/again.out"
awk -v n="$n" -v s="$secs2" -v kb="$kb2" 'BEGIN { printf "forward a copy (all already there): %.2f s, %.0f records/s, peak memory %.1f MB\n", s, n / s, kb / 1024 }'
read -r secs3 kb3 < <(timed resumed "$bin/lormix-sim" forward "$work/records.jsonl" --to "$dsn")
awk -v s="$secs3" 'BEGIN { printf "forward the same file again (resumed where the last run got to): %.2f s\n", s }'
read -r rsecs rkb < <(timed db-report "$bin/lormix-sim" report --from "$dsn" --json)
awk -v f="$fsecs" -v fk="$fkb" -v r="$rsecs" -v rk="$rkb" 'BEGIN { printf "report over the file: %.2f s, peak %.1f MB; report --from: %.2f s, peak %.1f MB (%.2fx)\n", f, fk / 1024, r, rk / 1024, r / f }'
if cmp -s <(python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); s.pop("files"); s.pop("skipped"); [ (r.pop("file"), r.pop("line")) for r in s["redo"]]; print(json.dumps(s, sort_keys=True))' "$work/file-report.out") \
          <(python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); s.pop("files"); s.pop("skipped"); [ (r.pop("file"), r.pop("line")) for r in s["redo"]]; print(json.dumps(s, sort_keys=True))' "$work/db-report.out"); then
  echo "the two reports give the same figures"
else
  echo "the two reports DIFFER"
fi
