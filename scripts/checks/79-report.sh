#!/usr/bin/env bash
# The production report (lormix report) on record files of known outcomes:
#   made here   lormix_sim_cycle on the virtual clock (seconds): a failed
#               unit, a unit no image fits, an up-to-date one, then on a
#               second bench the failed unit updated through a bridge. The
#               counts and the redo list must be exactly those outcomes, per
#               file and over both (the later success clears the unit).
#   bad input   a torn last line, a line of a newer format, a line that is no
#               JSON, a file that is no record file, an empty file.
#   stage 76/78 the record files those stages leave in build/ (when they ran
#               first, as scripts/test.sh runs them): every record counted,
#               each of stage 76's cases with its own outcome, and the redo
#               list holds exactly the units left uncommitted.
#   the page    --html of each report above opened in headless Chromium
#               (tests/report/page_check.py): no console error, every chart
#               drawn, every number equal to --json; a screenshot of the
#               combined report in build/report/report.png.
# Outputs land in build/report/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/stage-common.sh

cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target lormix-sim lormix_sim_cycle

bin=$PWD/build/native
case_folder "$PWD/build/report"

# report NAME FILE...: the text, --json and --html reports of FILEs in $out/NAME.*
report() {
  local name=$1 rc=0
  shift
  "$bin/lormix-sim" report "$@" --html "$out/$name.html" >"$out/$name.txt" 2>"$out/$name.err" || rc=$?
  [ "$rc" = 0 ] || fail "$name" "exit code $rc: $(cat "$out/$name.err")"
  "$bin/lormix-sim" report "$@" --json >"$out/$name.json" 2>/dev/null || fail "$name" "--json failed"
}
# expect NAME PYTHON-EXPRESSION: holds for s, the --json summary of NAME.
expect() {
  python3 - "$out/$1.json" "$2" <<'PY' || fail "$1" "$2"
import json, sys
s = json.load(open(sys.argv[1]))
redo = sorted(f"{r['id_a']}:{r['id_b']}" for r in s["redo"])
units = s["units"]
ok = eval(sys.argv[2])
if not ok:
    print(f"  summary: units {units}, records {s['records']}, redo {redo}, skipped {s['skipped']}")
sys.exit(0 if ok else 1)
PY
}

start=$SECONDS
cycle() { "$bin/tests/lormix_sim_cycle" --case "$1" --host "$2" --record "$3" >/dev/null; }
# Bench 1: 12:345 fails (five refusals of its first frame), 7:7 has no image,
# 40:2 is up to date. Bench 2: the bridge case, 12:345 and 678:9 committed,
# ending later in the day than the failure (the virtual clock starts each
# cycle at 12:00:00; the bridge update is the longest).
cycle error bench-1 "$out/bench-1.jsonl"
cycle no-image bench-1 "$out/bench-1.jsonl"
cycle up-to-date bench-1 "$out/bench-1.jsonl"
cycle bridge bench-2 "$out/bench-2.jsonl"

report bench-1 "$out/bench-1.jsonl"
expect bench-1 's["records"] == 3 and units == {"seen": 3, "committed": 0, "up_to_date": 1, "no_image": 1, "failed": 1}'
expect bench-1 'redo == ["12:345", "7:7"] and [(f["result"], f["count"]) for f in s["failures"]] == [(201, 1)]'
expect bench-1 'abs(s["first_pass_yield"] - 1 / 3) < 1e-9 and s["cycle_time_ms"]["median"] == 1005'
report both "$out/bench-1.jsonl" "$out/bench-2.jsonl"
expect both 's["records"] == 4 and units == {"seen": 4, "committed": 2, "up_to_date": 1, "no_image": 1, "failed": 0}'
expect both 'redo == ["7:7"] and [h["host"] for h in s["hosts"]] == ["bench-1", "bench-2"]'
expect both '[(a["adapter"], a["records"], a["failed"]) for a in s["adapters"]] == [("LMX00001", 4, 1)]'

# Bad input: reported with file and line, skipped, never fatal.
good=$(head -1 "$out/bench-2.jsonl")
{
  echo "$good"
  echo '{"v":3,"what":"a newer lormix"}'
  echo 'not json at all'
  printf '%s' "${good:0:120}"
} >"$out/odd.jsonl"
printf 'serial,result\nA1,ok\n' >"$out/not-records.csv"
: >"$out/empty.jsonl"
report odd "$out/odd.jsonl" "$out/not-records.csv" "$out/empty.jsonl"
expect odd 's["records"] == 1 and s["skipped"] == {"torn_last_lines": 1, "unknown_version": 1, "not_records": 2, "not_record_files": 1, "duplicates": 0}'
for text in "odd.jsonl:2: a record of an unknown format version" "odd.jsonl:3: not JSON: skipped" \
  "odd.jsonl:4: the last line is cut short" "not-records.csv:1: not a record file"; do
  grep -qF "$text" "$out/odd.err" || fail odd "stderr lacks \"$text\""
done
report empty "$out/empty.jsonl"
expect empty 's["records"] == 0 and units["seen"] == 0 and redo == [] and s["first_pass_yield"] is None'
rc=0
"$bin/lormix-sim" report "$out/no-such.jsonl" >/dev/null 2>"$out/missing.err" || rc=$?
[ "$rc" = 8 ] && grep -q "cannot read the record file .*no-such.jsonl" "$out/missing.err" || fail missing "exit code $rc"

# What stages 76 and 78 left, if they ran. Their simulated devices all carry
# ID (00012:00345), except behind the bridge (678:9), the second device of a
# run (12:346) and where stage 78 gives each adapter's device an ID of its own
# (the unplugged case). Stage 76's files, each with the outcome its case
# leaves: a stop writes an interrupted record (the unit to redo), and in a
# bridge cycle stopped after the device behind the bridge committed, that
# device is committed and the bridge device is to redo. The record files that
# case refuses (foreign, fsize) are not records and are left out.
station=build/station-e2e
if compgen -G "$station/*.jsonl" >/dev/null; then
  stage76() {  # stage76 CASE EXPRESSION
    [ -f "$station/$1.jsonl" ] || { fail "stage-76-$1" "no record file"; return; }
    report "stage-76-$1" "$station/$1.jsonl"
    expect "stage-76-$1" "s['records'] == $(wc -l <"$station/$1.jsonl") and s['skipped']['not_records'] == 0 and $2"
  }
  stage76 direct "units['committed'] == 1 and redo == []"
  stage76 bridge "units['committed'] == 2 and redo == []"
  stage76 up-to-date "units['up_to_date'] == 1 and redo == []"
  stage76 two-devices "units['committed'] == 2 and redo == []"
  stage76 shared "units['committed'] == 1 and redo == []"
  stage76 pipe "units['committed'] == 1 and redo == []"
  stage76 kill-9 "units['committed'] == 1 and redo == []"
  stage76 ctrl-c "units['failed'] == 1 and redo == ['12:345']"
  stage76 hup "units['failed'] == 1 and redo == ['12:345']"
  stage76 bridge-term "units['committed'] == 1 and units['failed'] == 1 and redo == ['12:345']"
else
  echo "stage 76's record files not found (run scripts/checks/76-station.sh first): skipped"
fi
multi=build/native/multi-cases
if [ -s "$multi/unplugged.jsonl" ]; then
  report stage-78-unplugged "$multi/unplugged.jsonl"
  lines=$(wc -l <"$multi/unplugged.jsonl")
  # Adapter K's device is ID 12:(344+K); adapter 2's was pulled out mid-image.
  # Its cycle ends with a record that is no success (interrupted when the
  # supervisor stopped its worker first): the unit is the one to redo.
  expect stage-78-unplugged "s['records'] == $lines == 4 and units['committed'] == 3 and redo == ['12:346']"
  expect stage-78-unplugged "[r['adapter'] for r in s['redo']] == ['LMXU0002']"
  files=("$multi"/*.jsonl)
  lines=$(cat "${files[@]}" | wc -l)
  report stage-78 "${files[@]}"
  expect stage-78 "s['records'] == $lines and s['skipped']['not_records'] == 0"
else
  echo "stage 78's record files not found (run scripts/checks/78-multi.sh first): skipped"
fi
echo "reports: $((SECONDS - start)) s"

# Every page in the browser; the combined one also as a picture.
for json in "$out"/*.json; do
  name=$(basename "$json" .json)
  shot=()
  [ "$name" = both ] && shot=(--screenshot "$out/report.png")
  python3 tests/report/page_check.py "$out/$name.html" "$json" "${shot[@]}" || fail "$name" "page check"
done
echo "reports and pages: $((SECONDS - start)) s"

stage_end report txt
