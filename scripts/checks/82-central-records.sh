#!/usr/bin/env bash
# Central records (docs/central-records.md) against a real PostgreSQL 15 of
# its own (scripts/pg-common.sh), through unixODBC and the PostgreSQL ODBC
# driver, one database per case:
#   station     the records of a station run (lormix-sim --record) forwarded
#   restart     forward --follow while the server stops and starts again
#   kill        the forwarder killed (kill -9) mid-batch, then run again
#   progress    a new run starts where the last got to, unless the file
#               does not bear that note out
#   twice       the same file twice, a copy of it, then two files that share records
#   odd-lines   a foreign line and a torn tail: named FILE:LINE, skipped
#   update-down update --forward with the server down the whole run: every
#               device updated and recorded; a later run, the server back,
#               forwards them all
#   locked      update --forward with the table locked past its last pass: the
#               record is named not confirmed; a later forward sends it
#   refused     a byte-order mark, a year 0000, a long id and a field nested
#               300,000 deep in a 3,000-record file: the server's refusal of
#               one holds back no other; it is named FILE:LINE, counted, set
#               aside, exit code 11; then under --follow and update --forward
#   stop        a backend stopped (SIGSTOP by its PID) mid-forward, mid-report
#               and mid-follow: each call cut off at its bound (--db-timeout),
#               --follow goes on through a new connection, SIGTERM ends it
#               within 2 s; continued, the table holds every record once
#   rotated     --follow on a file replaced by another, then cut short and
#               written again, each grown past the old place: read from the top
#   secrets     pqopt={password=...} refused on the command line, and in a
#               file others may read
#   roles       --init given a station and a reader role: the station adds
#               records (each row names it) and cannot delete, update, drop or
#               set the role column; the reader reads and cannot insert; a
#               station whose progress cannot be noted still forwards
#   nul         NUL bytes in ids and in the adapter: two keys, the column escaped
#   service     the package's systemd unit (a template per configuration in
#               /etc/lormix/) passes systemd-analyze verify
#   report      report --from against report over the files: same figures
#   all         update --all --forward: the supervisor forwards
#   wine        lormix-cli.exe under wine64 through odbc32 (Wine hands the
#               calls to the host's unixODBC): forward, report --from, and
#               update --forward
# After each case the table holds exactly the files' whole records, each
# once. Outputs land in build/central/.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
source scripts/stage-common.sh
source scripts/wine-common.sh
source scripts/pg-common.sh

if [ ! -x "$pg_bin/initdb" ] || ! command -v odbcinst >/dev/null || [ ! -f /usr/include/sql.h ]; then
  scripts/install-deps.sh
fi
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target lormix-sim lormix_sim_cycle
cmake --preset mingw-x86_64 >/dev/null
cmake --build --preset mingw-x86_64 -j "$(nproc)" --target lormix-cli ftd2xx_sim >/dev/null

bin=$PWD/build/native
case_folder "$PWD/build/central"
chmod 755 "$out"
trap 'pg_cleanup; wine_cleanup' EXIT
pg_start
start=$SECONDS

# fresh NAME: a new database NAME with the table (forward --init).
fresh() {
  pg_sql postgres "CREATE DATABASE \"$1\"" >/dev/null
  "$bin/lormix-sim" forward --init --to "$(pg_dsn "$1")" >/dev/null || fail "$1" "forward --init failed"
}
# forward NAME FILE... [OPTIONS]: lormix-sim forward into database NAME.
forward() {
  local name=$1
  shift
  local rc=0
  "$bin/lormix-sim" forward "$@" --to "$(pg_dsn "$name")" >>"$out/$name.out" 2>>"$out/$name.err" || rc=$?
  echo "$rc" >"$out/$name.rc"
}
# holds NAME FILE...: the table of NAME holds exactly the whole records of
# FILEs (each line that is a JSON object with "v" and a start in a year the
# server has, a byte-order mark before it dropped), each once; a record the
# server refused (a nesting too deep for it) is no such line.
holds() {
  local name=$1
  shift
  pg_sql "$name" "SELECT CAST(record AS text) FROM lormix_record" >"$out/$name.table"
  python3 - "$out/$name.table" "$@" <<'PY' || fail "$name" "the table does not hold exactly the files' whole records"
import json, sys
rows = open(sys.argv[1], encoding="utf-8").read().splitlines()
want = set()
for path in sys.argv[2:]:
    for line in open(path, encoding="utf-8", newline="").read().split("\n"):
        line = line.rstrip("\r").removeprefix("\ufeff")
        try:
            record = json.loads(line)
            if isinstance(record, dict) and "v" in record and not str(record.get("start")).startswith("0000"):
                want.add(line)
        except (ValueError, RecursionError):
            pass
ok = len(rows) == len(set(rows)) and set(rows) == want
if not ok:
    print(f"  {len(rows)} rows ({len(set(rows))} distinct), {len(want)} whole records in the files; "
          f"{len(want - set(rows))} missing, {len(set(rows) - want)} foreign")
sys.exit(0 if ok else 1)
PY
}
# count NAME: rows in NAME's table.
count() { pg_sql "$1" "SELECT count(*) FROM lormix_record" 2>/dev/null || echo 0; }
# wait_rows NAME N: until NAME's table has at least N rows (at most 60 s).
wait_rows() {
  for _ in $(seq 600); do
    [ "$(count "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  fail "$1" "never $2 rows"
}
# wait_text NAME FILE TEXT: until $out/NAME.FILE holds TEXT (at most 120 s).
wait_text() {
  for _ in $(seq 1200); do
    grep -qF -- "$3" "$out/$1.$2" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1" "never \"$3\" in $2"
}
# lock_holder NAME: the PID of the backend holding NAME's lormix_record
# locked (ACCESS EXCLUSIVE), waiting until one does (at most 30 s).
lock_holder() {
  local pid
  for _ in $(seq 300); do
    pid=$(pg_sql "$1" "SELECT l.pid FROM pg_locks l JOIN pg_class c ON c.oid = l.relation
      WHERE c.relname = 'lormix_record' AND l.mode = 'AccessExclusiveLock' AND l.granted")
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.1
  done
  fail "$1" "the table was never locked"
}
# Many distinct records (start times a millisecond apart) from the golden ones.
python3 - "$root/tests/station/golden_records.jsonl" "$out/many.jsonl" 40000 <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()
with open(sys.argv[2], "w") as out:
    for i in range(int(sys.argv[3])):
        ms, s = i % 1000, i // 1000
        stamp = f'"start":"2026-12-12T{10 + s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}.{ms:03d}Z"'
        out.write(lines[i % len(lines)].replace('"start":"2026-12-12T12:00:00.000Z"', stamp) + "\n")
PY

# --- station: the records of a station run ------------------------------------------
# The station's cycles on the virtual clock (as stage 79 makes them).
for c in direct bridge up-to-date no-image error; do
  "$bin/tests/lormix_sim_cycle" --case "$c" --host bench-1 --record "$out/station.jsonl" >/dev/null
done
fresh station
forward station "$out/station.jsonl"
expect_rc station 0
expect_in station out "forwarded 5 record(s), 0 already there, 0 left"
holds station "$out/station.jsonl"

# --- restart: the server stops mid-forward and starts again ---------------------------
fresh restart
"$bin/lormix-sim" forward "$out/many.jsonl" --follow --to "$(pg_dsn restart)" >"$out/restart.out" 2>"$out/restart.err" &
follower=$!
wait_rows restart 1
pg_down
wait_text restart err "forwarding falls behind"
pg_up
wait_text restart err "forwarding caught up"
kill -TERM "$follower"
rc=0
wait "$follower" || rc=$?
echo "$rc" >"$out/restart.rc"
expect_rc restart 0
holds restart "$out/many.jsonl"

# --- kill: kill -9 mid-batch, then again ------------------------------------------------
fresh kill
"$bin/lormix-sim" forward "$out/many.jsonl" --to "$(pg_dsn kill)" >"$out/kill-first.out" 2>&1 &
first=$!
wait_rows kill 1
kill -KILL "$first"
wait "$first" 2>/dev/null || true
partial=$(count kill)
[ "$partial" -lt 40000 ] || fail kill "the forwarder was done before the kill: no mid-batch case"
forward kill "$out/many.jsonl"
expect_rc kill 0
# What it finds there, it counts; what an earlier run noted it got to, it does not read again.
expect_in kill out "forwarded $((40000 - partial)) record(s),"
holds kill "$out/many.jsonl"

# --- progress: where the last forwarder got to is an optimisation, never the truth ---
fresh progress
cp "$out/many.jsonl" "$out/progress.jsonl"
forward progress "$out/progress.jsonl"
sed -n 1p "$out/many.jsonl" | sed 's/"v":1,/"v":1, /; s/"v":2,/"v":2, /' >>"$out/progress.jsonl"
forward progress "$out/progress.jsonl"
expect_in progress out "forwarded 1 record(s), 0 already there, 0 left, 0 line(s) skipped; 40000 line(s) before"
# A note that the file does not bear out (here: another line named) is not
# believed: the file is read from the top, the key keeps every row single.
pg_sql progress "UPDATE lormix_forward_progress SET last_key = 'line:0'" >/dev/null
forward progress "$out/progress.jsonl"
expect_rc progress 0
expect_in progress out "forwarded 0 record(s), 40001 already there, 0 left, 0 line(s) skipped"
holds progress "$out/progress.jsonl"

# --- twice: the same file twice, two files that share records -------------------------
fresh twice
head -n 5 "$out/many.jsonl" >"$out/twice-a.jsonl"
sed -n 3,8p "$out/many.jsonl" >"$out/twice-b.jsonl"
cp "$out/twice-a.jsonl" "$out/twice-a-copy.jsonl"
forward twice "$out/twice-a.jsonl"
forward twice "$out/twice-a.jsonl"
forward twice "$out/twice-a-copy.jsonl"
forward twice "$out/twice-a.jsonl" "$out/twice-b.jsonl"
expect_rc twice 0
expect_in twice out "forwarded 5 record(s), 0 already there, 0 left"
expect_in twice out "forwarded 0 record(s), 0 already there, 0 left, 0 line(s) skipped; 5 line(s) before"
expect_in twice out "forwarded 0 record(s), 5 already there, 0 left"
expect_in twice out "forwarded 3 record(s), 3 already there, 0 left, 0 line(s) skipped; 5 line(s) before"
holds twice "$out/twice-a.jsonl" "$out/twice-b.jsonl"

# --- odd-lines: a foreign line and a torn tail ------------------------------------------
fresh odd-lines
{
  sed -n 1,2p "$out/many.jsonl"
  echo 'serial,result'
  sed -n 3p "$out/many.jsonl"
  printf '%s' "$(sed -n 4p "$out/many.jsonl" | cut -c1-150)"
} >"$out/odd.jsonl"
forward odd-lines "$out/odd.jsonl"
expect_rc odd-lines 0
expect_in odd-lines err "odd.jsonl:3: not JSON: skipped"
expect_in odd-lines err "odd.jsonl:5: the last line is cut short"
expect_in odd-lines out "forwarded 3 record(s), 0 already there, 0 left, 2 line(s) skipped"
holds odd-lines "$out/odd.jsonl"

# --- update-down: update --forward with the server down the whole run --------------
fresh update-down
pg_down
# Three stations' runs side by side, each --once on the real clock.
for i in 1 2 3; do
  run_case "update-down-$i" 120 "$bin/lormix-sim" --simulate replace update --once --record "$out/update-down.jsonl" \
    --forward "$(pg_dsn update-down)"
done
wait
for i in 1 2 3; do
  expect_rc "update-down-$i" 0
  [ "$(grep -c 'forwarding to the database falls behind' "$out/update-down-$i.err")" = 1 ] ||
    fail "update-down-$i" "not once: falls behind"
  expect_in "update-down-$i" err "they are safe in the file; run lormix forward"
done
[ "$(grep -c '"result":0' "$out/update-down.jsonl")" = 3 ] || fail update-down "not 3 records of success"
pg_up
[ "$(count update-down)" = 0 ] || fail update-down "rows while the server was down"
# The next run, the server back, forwards the three and its own.
rc=0
"$bin/lormix-sim" --simulate up-to-date update --once --record "$out/update-down.jsonl" \
  --forward "$(pg_dsn update-down)" >"$out/update-down-back.out" 2>"$out/update-down-back.err" || rc=$?
[ "$rc" = 3 ] || fail update-down-back "update with the server back: exit code $rc"
expect_not_in update-down-back err "falls behind"
expect_not_in update-down-back err "has not confirmed"
holds update-down "$out/update-down.jsonl"
[ "$(count update-down)" = 4 ] || fail update-down "$(count update-down) rows, expected 4"

# --all: the supervisor forwards the file its workers append to.
fresh all
rc=0
"$bin/lormix-sim" --simulate up-to-date update --all --once --record "$out/all.jsonl" --forward "$(pg_dsn all)" \
  >"$out/all.out" 2>"$out/all.err" || rc=$?
echo "$rc" >"$out/all.rc"
expect_rc all 3
holds all "$out/all.jsonl"
[ "$(count all)" = 1 ] || fail all "$(count all) rows, expected 1"

# --- stop: a backend that stops answering (SIGSTOP, as a paused VM or a silent network) -
# backend NAME: the PID of the server process serving lormix's connection to
# database NAME (from pg_stat_activity, never by name; psql's own, of the
# checks here, left out), waiting until there is one.
backend() {
  local pid
  for _ in $(seq 300); do
    pid=$(pg_sql postgres "SELECT pid FROM pg_stat_activity WHERE datname = '$1' AND backend_type = 'client backend'
      AND application_name <> 'psql' ORDER BY backend_start DESC LIMIT 1" 2>/dev/null)
    [ -n "$pid" ] && { echo "$pid"; return 0; }
    sleep 0.1
  done
  fail "$1" "no backend"
}
# ends_within NAME PID SECONDS: PID ends within SECONDS; its exit code to $out/NAME.rc.
ends_within() {
  local rc=0
  for _ in $(seq $(($3 * 10))); do
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$2" 2>/dev/null; then
    fail "$1" "still running after $3 s"
    kill -KILL "$2"
  fi
  wait "$2" || rc=$?
  echo "$rc" >"$out/$1.rc"
}
# pause_backend NAME: stops NAME's backend (its PID in $pid), continued at the latest when the stage ends.
stopped=()
pause_backend() {
  pid=$(backend "$1")
  kill -STOP "$pid"
  stopped+=("$pid")
}
trap 'for p in "${stopped[@]}"; do kill -CONT "$p" 2>/dev/null || true; done; pg_cleanup; wine_cleanup' EXIT
# Mid-forward: cut off at its bound, told why; continued, the next run sends the rest.
fresh stop-forward
"$bin/lormix-sim" forward "$out/many.jsonl" --db-timeout 3 --to "$(pg_dsn stop-forward)" \
  >"$out/stop-forward.out" 2>"$out/stop-forward.err" &
forwarder=$!
wait_rows stop-forward 1
pause_backend stop-forward
ends_within stop-forward "$forwarder" 6
kill -CONT "$pid"
expect_rc stop-forward 10
expect_in stop-forward err "did not answer within 3 s"
forward stop-forward "$out/many.jsonl"
expect_rc stop-forward 0
holds stop-forward "$out/many.jsonl"
# Mid-report: its query waits on a lock while its backend is stopped; the
# lock's holder, known by its PID, is then ended.
fresh stop-report
forward stop-report "$out/twice-a.jsonl"
pg_sql stop-report "BEGIN; LOCK TABLE lormix_record IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120); COMMIT" \
  >/dev/null 2>&1 &
locker=$!
holder=$(lock_holder stop-report)
"$bin/lormix-sim" report --from "$(pg_dsn stop-report)" --db-timeout 3 >"$out/stop-report.out" 2>"$out/stop-report.err" &
reader=$!
pid=
for _ in $(seq 300); do
  pid=$(pg_sql postgres "SELECT pid FROM pg_stat_activity WHERE datname = 'stop-report' AND wait_event_type = 'Lock'")
  [ -n "$pid" ] && break
  sleep 0.1
done
if [ -n "$pid" ]; then
  kill -STOP "$pid"
  stopped+=("$pid")
else
  fail stop-report "the report's query never waited on the lock"
fi
[ -n "$holder" ] && pg_sql postgres "SELECT pg_terminate_backend($holder)" >/dev/null
wait "$locker" || true
ends_within stop-report "$reader" 6
[ -n "$pid" ] && kill -CONT "$pid"
expect_rc stop-report 10
expect_in stop-report err "did not answer within 3 s"
# Mid-follow: says it falls behind, goes on through a new connection while
# the old backend stays stopped; SIGTERM with a call under way ends it at once.
fresh stop-follow
head -n 100 "$out/many.jsonl" >"$out/stop-follow.jsonl"
"$bin/lormix-sim" forward "$out/stop-follow.jsonl" --follow --db-timeout 5 --to "$(pg_dsn stop-follow)" \
  >"$out/stop-follow.out" 2>"$out/stop-follow.err" &
follower=$!
wait_rows stop-follow 100
pause_backend stop-follow
sed -n 101,200p "$out/many.jsonl" >>"$out/stop-follow.jsonl"
wait_text stop-follow err "forwarding falls behind (HYT00"
wait_text stop-follow err "forwarding caught up"
wait_rows stop-follow 200
kill -CONT "$pid"
pause_backend stop-follow
sed -n 201,300p "$out/many.jsonl" >>"$out/stop-follow.jsonl"
sleep 2  # the next pass's call waits on the stopped backend, short of its bound
kill -TERM "$follower"
ends_within stop-follow "$follower" 2
kill -CONT "$pid"
expect_in stop-follow out "lormix: stopped;"
forward stop-follow "$out/stop-follow.jsonl"
expect_rc stop-follow 0
holds stop-follow "$out/stop-follow.jsonl"

# --- locked: a table locked past update --forward's last pass -----------------------
# (VACUUM FULL or ALTER TABLE at the end of a shift): the run says its record
# is not confirmed, naming where; a later forward sends it.
fresh locked
pg_sql locked "BEGIN; LOCK TABLE lormix_record IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(14); COMMIT" >/dev/null &
locker=$!
lock_holder locked >/dev/null
rc=0
"$bin/lormix-sim" --simulate up-to-date update --once --record "$out/locked.jsonl" --forward "$(pg_dsn locked)" \
  >"$out/locked.out" 2>"$out/locked.err" || rc=$?
[ "$rc" = 3 ] || fail locked "exit code $rc"
expect_in locked err "has not confirmed the records of $out/locked.jsonl from line 1 on"
wait "$locker"
[ "$(count locked)" = 0 ] || fail locked "rows while the table was locked"
forward locked "$out/locked.jsonl"
expect_rc locked 0
holds locked "$out/locked.jsonl"
[ "$(count locked)" = 1 ] || fail locked "$(count locked) rows, expected 1"

# --- rotated: --follow on a file replaced, or cut short and written again ----------------
fresh rotated
head -n 100 "$out/many.jsonl" >"$out/rotated.jsonl"
"$bin/lormix-sim" forward "$out/rotated.jsonl" --follow --to "$(pg_dsn rotated)" \
  >"$out/rotated.out" 2>"$out/rotated.err" &
follower=$!
wait_rows rotated 100
# Copied away and started again, grown past the old place before the next look:
# another file at the same path.
cp "$out/rotated.jsonl" "$out/rotated-1.jsonl"
sed -n 1001,1150p "$out/many.jsonl" >"$out/rotated.new"
mv "$out/rotated.new" "$out/rotated.jsonl"
wait_rows rotated 250
# Cut short and written again in place (the same file), past the old place.
cp "$out/rotated.jsonl" "$out/rotated-2.jsonl"
sed -n 2001,2200p "$out/many.jsonl" >"$out/rotated.new"
python3 -c 'import sys; f = open(sys.argv[1], "r+b"); f.truncate(0); f.write(open(sys.argv[2], "rb").read())' \
  "$out/rotated.jsonl" "$out/rotated.new"
wait_rows rotated 450
kill -TERM "$follower"
rc=0
wait "$follower" || rc=$?
echo "$rc" >"$out/rotated.rc"
expect_rc rotated 0
expect_in rotated err "rotated.jsonl was replaced or cut short: read again from the top"
holds rotated "$out/rotated-1.jsonl" "$out/rotated-2.jsonl" "$out/rotated.jsonl"

# --- secrets: a password never on the command line, never in a file others read ------
fresh secrets
rc=0
"$bin/lormix-sim" forward "$out/station.jsonl" --to "$(pg_dsn secrets);pqopt={password=secret}" \
  >"$out/secrets.out" 2>"$out/secrets.err" || rc=$?
echo "$rc" >"$out/secrets.rc"
expect_rc secrets 2
expect_in secrets err "a password on the command line is seen by every user"
[ "$(count secrets)" = 0 ] || fail secrets "rows sent with the password on the command line"
echo "$(pg_dsn secrets);pqopt={password=secret}" >"$out/secrets.dsn"
chmod 644 "$out/secrets.dsn"
rc=0
"$bin/lormix-sim" forward "$out/station.jsonl" --to "@$out/secrets.dsn" >"$out/secrets-file.out" \
  2>"$out/secrets-file.err" || rc=$?
[ "$rc" = 2 ] || fail secrets-file "a password in a file others may read: exit code $rc"
expect_in secrets-file err "chmod 600"
chmod 600 "$out/secrets.dsn"
rc=0
"$bin/lormix-sim" forward "$out/station.jsonl" --to "@$out/secrets.dsn" >>"$out/secrets-file.out" \
  2>>"$out/secrets-file.err" || rc=$?
[ "$rc" = 0 ] || fail secrets-file "the private file: exit code $rc"
holds secrets "$out/station.jsonl"

# --- roles: owner, station and reader, each with what it needs only ---------------------
# as ROLE DATABASE SQL: SQL as ROLE.
as() { psql -X -q -At -h 127.0.0.1 -p "$PG_PORT" -U "$1" -d "$2" -c "$3"; }
pg_sql postgres "CREATE DATABASE roles" >/dev/null
pg_sql roles "CREATE ROLE station_3 LOGIN; CREATE ROLE quality LOGIN" >/dev/null
rc=0
"$bin/lormix-sim" forward --init --station-role station_3 --reader-role quality --to "$(pg_dsn roles)" \
  >"$out/roles.out" 2>"$out/roles.err" || rc=$?
[ "$rc" = 0 ] || fail roles "--init with the roles: exit code $rc"
station_dsn="$(pg_dsn roles | sed 's/Uid=lormix/Uid=station_3/')"
reader_dsn="$(pg_dsn roles | sed 's/Uid=lormix/Uid=quality/')"
rc=0
"$bin/lormix-sim" forward "$out/twice-a.jsonl" --to "$station_dsn" >>"$out/roles.out" 2>>"$out/roles.err" || rc=$?
[ "$rc" = 0 ] || fail roles "the station role forwards: exit code $rc"
holds roles "$out/twice-a.jsonl"
[ "$(pg_sql roles "SELECT DISTINCT inserted_by FROM lormix_record")" = station_3 ] ||
  fail roles "the rows do not name the role that inserted them"
for sql in "DELETE FROM lormix_record" "UPDATE lormix_record SET result = 0" "DROP TABLE lormix_record" \
  "TRUNCATE lormix_record" "INSERT INTO lormix_record (record_key, start_at, end_at, host, adapter, result, units,
   source, source_line, record, inserted_by) VALUES ('x', now(), now(), '', '', 0, '', '', 0, '{}', 'quality')"; do
  as station_3 roles "$sql" >/dev/null 2>&1 && fail roles "the station role may: $sql"
done
"$bin/lormix-sim" report --from "$reader_dsn" >"$out/roles-report.out" 2>>"$out/roles.err" ||
  fail roles "the reader role cannot read"
grep -q '^5 record(s)' "$out/roles-report.out" || fail roles "the reader's report: $(head -1 "$out/roles-report.out")"
as quality roles "DELETE FROM lormix_record" >/dev/null 2>&1 && fail roles "the reader role may delete"
rc=0
"$bin/lormix-sim" forward "$out/twice-b.jsonl" --to "$reader_dsn" >"$out/roles-reader.out" 2>&1 || rc=$?
[ "$rc" = 10 ] || fail roles "the reader role forwards: exit code $rc"
# A station whose progress cannot be noted still forwards, from the top.
pg_sql roles "REVOKE UPDATE, INSERT ON lormix_forward_progress FROM station_3" >/dev/null
rc=0
"$bin/lormix-sim" forward "$out/twice-b.jsonl" --to "$station_dsn" >>"$out/roles.out" 2>>"$out/roles.err" || rc=$?
[ "$rc" = 0 ] || fail roles "the station role without its progress: exit code $rc"
holds roles "$out/twice-a.jsonl" "$out/twice-b.jsonl"

# --- refused: what the server refuses holds back no other record ---------------------
# records FILE N [KIND@LINE...]: appends N distinct records, KIND at LINE.
records() {
  python3 - "$root/tests/station/golden_records.jsonl" "$@" <<'PY'
import sys
golden = open(sys.argv[1]).read().splitlines()
out, n = sys.argv[2], int(sys.argv[3])
kinds = {int(at): k for k, at in (spec.split("@") for spec in sys.argv[4:])}
with open(out, "a", newline="") as f:
    for i in range(n):
        ms, s = i % 1000, i // 1000
        stamp = f'"start":"2026-11-01T{s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d}.{ms:03d}Z"'
        line = golden[i % len(golden)].replace('"start":"2026-12-12T12:00:00.000Z"', stamp)
        line = {
            "bom": lambda l: "\ufeff" + l,  # Notepad's, PowerShell 5.1's Set-Content -Encoding UTF8
            "year0": lambda l: l.replace(stamp, '"start":"0000-01-01T00:00:00.000Z"'),
            "longid": lambda l: l.replace('{"v":2,', '{"v":2,"id":"' + "L" * 250 + '",', 1),
            "deep": lambda l: l.replace('"retried_frames":0', '"retried_frames":0,"x":' + "[" * 300000 + "]" * 300000),
            "nulid-a": lambda l: l.replace('{"v":2,', '{"v":2,"id":"st3\\u0000a",', 1),
            "nulid-b": lambda l: l.replace('{"v":2,', '{"v":2,"id":"st3\\u0000b",', 1),
            "nuladapter": lambda l: l.replace('"adapter":"LMX00001"', '"adapter":"LMX\\u00001"'),
        }.get(kinds.get(i + 1), lambda l: l)(line)
        f.write(line + "\n")
PY
}
fresh refused
records "$out/refused.jsonl" 3000 bom@1 year0@1200 longid@1500 deep@1800
forward refused "$out/refused.jsonl"
expect_rc refused 11
expect_in refused out "forwarded 2998 record(s), 0 already there, 0 left, 1 refused, 1 line(s) skipped"
expect_in refused err "refused.jsonl:1200: not a record"
expect_in refused err "refused.jsonl:1800: refused by the database (54001"
expect_in refused err "1 record(s) refused by the database"
expect_not_in refused err "run the same command again"
holds refused "$out/refused.jsonl"
# The file report counts what the database holds, and the refused one.
"$bin/lormix-sim" report "$out/refused.jsonl" 2>/dev/null | grep -q '^2999 record(s)' || fail refused "the file report"
"$bin/lormix-sim" report --from "$(pg_dsn refused)" 2>/dev/null | grep -q '^2998 record(s)' ||
  fail refused "the report from the database"
# --follow: named once, never retried as if the server were away.
fresh refused-follow
records "$out/refused-follow.jsonl" 600 deep@10
"$bin/lormix-sim" forward "$out/refused-follow.jsonl" --follow --to "$(pg_dsn refused-follow)" \
  >"$out/refused-follow.out" 2>"$out/refused-follow.err" &
follower=$!
wait_rows refused-follow 599
records "$out/refused-follow.jsonl" 3
sleep 3
kill -TERM "$follower"
rc=0
wait "$follower" || rc=$?
echo "$rc" >"$out/refused-follow.rc"
expect_rc refused-follow 11
[ "$(grep -c 'refused-follow.jsonl:10: refused by the database' "$out/refused-follow.err")" = 1 ] ||
  fail refused-follow "not named once"
expect_not_in refused-follow err "falls behind"
holds refused-follow "$out/refused-follow.jsonl"
# update --forward: the station's file holds one; its new record goes.
fresh refused-update
records "$out/refused-update.jsonl" 5 deep@2
rc=0
"$bin/lormix-sim" --simulate up-to-date update --once --record "$out/refused-update.jsonl" \
  --forward "$(pg_dsn refused-update)" >"$out/refused-update.out" 2>"$out/refused-update.err" || rc=$?
[ "$rc" = 3 ] || fail refused-update "exit code $rc"
expect_in refused-update err "refused-update.jsonl:2: refused by the database (54001"
expect_not_in refused-update err "falls behind"
holds refused-update "$out/refused-update.jsonl"
[ "$(count refused-update)" = 5 ] || fail refused-update "$(count refused-update) rows, expected 5"

# --- nul: a NUL byte merges no keys and cuts no column -----------------------------------
fresh nul
records "$out/nul.jsonl" 5 nulid-a@2 nulid-b@3 nuladapter@4
forward nul "$out/nul.jsonl"
expect_rc nul 0
expect_in nul out "forwarded 5 record(s), 0 already there, 0 left"
holds nul "$out/nul.jsonl"
[ "$(pg_sql nul "SELECT adapter FROM lormix_record WHERE adapter NOT IN ('LMX00001', 'LMX00002')")" = 'LMX\x001' ] ||
  fail nul "the adapter's NUL is not kept escaped"
[ "$("$bin/lormix-sim" report --from "$(pg_dsn nul)" 2>/dev/null | head -n 1)" = \
  "$("$bin/lormix-sim" report "$out/nul.jsonl" 2>/dev/null | head -n 1)" ] || fail nul "the reports differ"

# --- service: the package's systemd unit -------------------------------------------------
# systemd-analyze verify on an instance of the template, its command the one
# built here (the package puts it in /usr/bin), its configuration a scratch one.
mkdir -p "$out/unit"
sed "s|/usr/bin/lormix|$bin/lormix-sim|; s|/etc/lormix/|$out/unit/|g" "$root/packaging/lormix-forward@.service" \
  >"$out/unit/lormix-forward@.service"
printf 'LORMIX_FILES=%s\nLORMIX_DB=%s\n' "$out/station.jsonl" "$(pg_dsn station)" >"$out/unit/forward-line-3.conf"
# A key it does not know is only a warning to it: no word from it at all.
if ! systemd-analyze verify --man=no "$out/unit/lormix-forward@line-3.service" >"$out/service.err" 2>&1 ||
  [ -s "$out/service.err" ]; then
  fail service "systemd-analyze verify: $(head -3 "$out/service.err")"
fi
grep -q '^ExecStart=/usr/bin/lormix forward \$LORMIX_FILES --to env:LORMIX_DB --follow$' \
  "$root/packaging/lormix-forward@.service" || fail service "the unit does not run forward --follow from the environment"
grep -q '^Restart=on-failure$' "$root/packaging/lormix-forward@.service" || fail service "no restart on failure"

# --- report: from the database as from the files ------------------------------------
fresh report
for f in station many twice-a twice-b odd update-down; do forward report "$out/$f.jsonl"; done
expect_rc report 0
files=("$out/station.jsonl" "$out/many.jsonl" "$out/twice-a.jsonl" "$out/twice-b.jsonl" "$out/odd.jsonl" "$out/update-down.jsonl")
"$bin/lormix-sim" report "${files[@]}" --json >"$out/report-files.json" 2>/dev/null
"$bin/lormix-sim" report --from "$(pg_dsn report)" --json >"$out/report-db.json" 2>"$out/report-db.err" ||
  fail report "report --from failed"
"$bin/lormix-sim" report "${files[@]}" --since 2026-12-12T10:00:10Z --until 2026-12-12T10:00:20Z --json \
  >"$out/report-files-window.json" 2>/dev/null
"$bin/lormix-sim" report --from "$(pg_dsn report)" --since 2026-12-12T10:00:10Z --until 2026-12-12T10:00:20Z --json \
  >"$out/report-db-window.json" 2>>"$out/report-db.err" || fail report "report --from --since --until failed"
# The same figures; what differs is what reading files meets: how many files
# and lines were skipped or read twice, and which copy of a record is named.
python3 - "$out" <<'PY' || fail report "the figures differ"
import json, sys
def figures(path):
    s = json.load(open(path))
    for k in ("files", "skipped"):
        s.pop(k)
    for r in s["redo"]:
        r.pop("file"), r.pop("line")
    return s
ok = True
for a, b in (("report-files", "report-db"), ("report-files-window", "report-db-window")):
    fa, fb = figures(f"{sys.argv[1]}/{a}.json"), figures(f"{sys.argv[1]}/{b}.json")
    if fa != fb:
        ok = False
        print(f"  {a} and {b} differ in: {[k for k in fa if fa[k] != fb.get(k)]}")
    if fa["records"] == 0:
        ok = False
        print(f"  {a}: no records")
# many.jsonl: ten seconds of 1000 records each, none from elsewhere.
w = json.load(open(f"{sys.argv[1]}/report-db-window.json"))
if w["records"] != 10000:
    ok = False
    print(f"  the window holds {w['records']} records, expected 10000")
sys.exit(0 if ok else 1)
PY

# --- wine: lormix-cli.exe through odbc32 -----------------------------------------------
wine_prefix "$root/build/wine-prefix-e2e"
fresh wine
(cd build/mingw-x86_64 && timeout 180 wine ./lormix-cli.exe forward "$(winpath "$out/station.jsonl")" \
  "$(winpath "$out/twice-a.jsonl")" --to "$(pg_dsn wine)" </dev/null >"$out/wine.out" 2>"$out/wine.err") || true
expect_in wine out "forwarded 10 record(s), 0 already there, 0 left"
holds wine "$out/station.jsonl" "$out/twice-a.jsonl"
(cd build/mingw-x86_64 && timeout 180 wine ./lormix-cli.exe report --from "$(pg_dsn wine)" \
  </dev/null >"$out/wine-report.out" 2>"$out/wine-report.err") || fail wine "report --from failed under Wine"
tr -d '\r' <"$out/wine-report.out" >"$out/wine-report.txt"
"$bin/lormix-sim" report --from "$(pg_dsn wine)" >"$out/wine-report-native.txt" 2>/dev/null
diff "$out/wine-report-native.txt" "$out/wine-report.txt" >"$out/wine.diff" ||
  fail wine "the report under Wine differs: $(head -5 "$out/wine.diff")"
# update --forward on Windows: the forwarding thread beside the update.
fresh wine-update
(cd build/mingw-x86_64 && LORMIX_SIM_SCENARIO=up-to-date timeout 180 wine ./lormix-cli.exe update --once \
  --record "$(winpath "$out/wine-update.jsonl")" --forward "$(pg_dsn wine-update)" \
  </dev/null >"$out/wine-update.out" 2>"$out/wine-update.err") || true
holds wine-update "$out/wine-update.jsonl"
[ "$(count wine-update)" = 1 ] || fail wine-update "$(count wine-update) rows, expected 1"
echo "central record cases: $((SECONDS - start)) s"

stage_end "Central records" table
