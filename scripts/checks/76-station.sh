#!/usr/bin/env bash
# The production station end to end on Linux: lormix-sim (the front end on the
# simulated adapter and devices, real clock) with --record and --trace, as a
# production line runs it. Each record file is checked line by line
# (lormix_json_lines_check) and for what it says; each trace is replayed
# against the update logic (lormix-replay). Also: a record that cannot be
# written stops the run (exit 8), several processes append to one record file,
# a stop (Ctrl+C, SIGTERM, SIGHUP) ends the cycle with an "interrupted" record
# that says what became of each device, a reader that goes away or a file
# size limit does not kill the run, kill -9 in mid-image leaves no record of
# the killed device, a file that is not a record file is refused untouched,
# and runs append to one trace.
# The cases run side by side: they mostly wait on the real clock. Outputs land
# in build/station-e2e/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/stage-common.sh
jobs=$(nproc)

cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target lormix-sim lormix-replay lormix_json_lines_check

bin=$PWD/build/native
case_folder "$PWD/build/station-e2e"

# records CASE N: the case's record file holds N whole, well-formed records,
# no line twice (a reader would count it once).
records() {
  local n twice
  n=$("$bin/tests/lormix_json_lines_check" "$out/$1.jsonl" 2>"$out/$1.check") || {
    fail "$1" "record file: $(cat "$out/$1.check")"
    return
  }
  [ "$n" = "$2" ] || fail "$1" "$n records, expected $2"
  twice=$(sort "$out/$1.jsonl" | uniq -d | wc -l)
  [ "$twice" = 0 ] || fail "$1" "$twice line(s) written twice"
}
# replays CASE TEXT: the case's trace replays and the verdict holds TEXT.
replays() {
  local rc=0
  "$bin/replay/lormix-replay" "$out/$1.trace" >"$out/$1.replay" 2>&1 || rc=$?
  [ "$rc" = 0 ] || fail "$1" "replay: $(cat "$out/$1.replay")"
  expect_in "$1" replay "$2"
}

# run CASE ARGS...: lormix-sim in the background, its record and trace in
# $out/CASE.jsonl and $out/CASE.trace unless ARGS name others.
run() { run_case "$1" 300 "$bin/lormix-sim" "${@:2}"; }

# stop CASE SIGNAL WHEN_TEXT COUNT ARGS...: starts lormix-sim and sends SIGNAL
# once its output holds WHEN_TEXT COUNT times.
stop() { signal_case "$1" "$2" "$3" "$4" "$bin/lormix-sim" "${@:5}"; }

start=$SECONDS
run direct --simulate replace update --once --record "$out/direct.jsonl" --trace "$out/direct.trace"
run bridge --simulate bridge update --once --record "$out/bridge.jsonl" --trace "$out/bridge.trace"
run up-to-date --simulate up-to-date update --once --record "$out/up-to-date.jsonl" --trace "$out/up-to-date.trace"
run disk-full --simulate up-to-date update --once --record /dev/full
run no-folder --simulate up-to-date update --once --record "$out/no-such-folder/r.jsonl"
printf 'y\nn\n' >"$out/two-devices.answers"
STDIN=$out/two-devices.answers run two-devices --simulate replace update --record "$out/two-devices.jsonl"
# Three stations, each with its adapter of its own (as on a line: an adapter
# is in one process's hands), started together. Copies of one station could
# write the same line in the same millisecond, which a reader takes for one
# record read twice.
for i in 1 2 3; do
  LORMIX_SIM_SERIAL=LMX0000$i run "shared-$i" --simulate replace update --once --record "$out/shared.jsonl"
done
stop ctrl-c INT "( 30%)" 1 --simulate replace update --once --record "$out/ctrl-c.jsonl" --trace "$out/ctrl-c.trace"
# SIGTERM in the bridge device's image, after the device behind it committed.
stop bridge-term TERM "( 30%)" 2 --simulate bridge update --once --record "$out/bridge-term.jsonl"
# A dropped terminal or SSH session.
stop hup HUP "( 30%)" 1 --simulate replace update --yes --record "$out/hup.jsonl"
# A stop whose record cannot be written: exit 8, said.
stop stop-disk-full INT "( 30%)" 1 --simulate replace update --once --record /dev/full
# The reader of the output goes away (| logger ended): the run goes on.
(
  rc=0
  timeout 300 "$bin/lormix-sim" --simulate replace update --once --record "$out/pipe.jsonl" </dev/null 2>"$out/pipe.err" |
    head -n 1 >/dev/null || true
  echo "${PIPESTATUS[0]}" >"$out/pipe.rc"
) &
# A record file at the process's file size limit (ulimit -f 1: 1024 bytes): exit 8.
filler="{\"v\":1,\"x\":\"$(head -c 1009 /dev/zero | tr '\0' x)\"}"
printf '%s\n' "$filler" >"$out/fsize.jsonl"
[ "$(wc -c <"$out/fsize.jsonl")" = 1024 ] || fail fsize "the filler is not 1024 bytes"
(
  rc=0
  ulimit -f 1
  timeout 300 "$bin/lormix-sim" --simulate replace update --once --record "$out/fsize.jsonl" \
    </dev/null >"$out/fsize.out" 2>"$out/fsize.err" || rc=$?
  echo "$rc" >"$out/fsize.rc"
) &
# Not a record file: refused before any device, left as it was.
printf 'notes for the shift\nno newline at the end' >"$out/foreign.jsonl"
run foreign --simulate replace update --once --record "$out/foreign.jsonl"
# A day's trace: a run, one stopped in mid-image, another run, all in one file.
run day-1 --simulate up-to-date update --once --trace "$out/day.trace"
# --yes goes on with the next device; killed in the middle of the second.
stop kill-9 KILL "( 30%)" 2 --simulate replace update --yes --record "$out/kill-9.jsonl"
wait
stop day-2 INT "( 30%)" 1 --simulate replace update --once --trace "$out/day.trace"
wait
run day-3 --simulate up-to-date update --once --trace "$out/day.trace"
wait
echo "simulated runs: $((SECONDS - start)) s"

expect_rc direct 0
records direct 1
for text in '"path":"direct"' '"adapter":"LMX00001"' '"image":{"name":"TQ410_EN","version":"01.20"}' \
  '"state":"committed"' '"result":0,"result_text":"updated"'; do
  expect_in direct jsonl "$text"
done
replays direct "calls, result 0"

expect_rc bridge 0
records bridge 1
for text in '"path":"bridge"' '"role":"bridge"' '"role":"behind-bridge"' '"name":"TQ410_CZ"'; do
  expect_in bridge jsonl "$text"
done
replays bridge "calls, result 0"

expect_rc up-to-date 3
records up-to-date 1
expect_in up-to-date jsonl '"no_image":"up to date"'
replays up-to-date "calls, result 122"

# A record that cannot be written: one line naming the file and the fix.
expect_rc disk-full 8
expect_in disk-full err "lormix: cannot write the update record to /dev/full: No space left on device; free space"
[ "$(wc -l <"$out/disk-full.err")" = 1 ] || fail disk-full "stderr is not one line"
expect_rc no-folder 8
expect_in no-folder err "cannot open the update record"
if grep -qF "Device searching" "$out/no-folder.out"; then fail no-folder "ran without its record"; fi

expect_rc two-devices 0
records two-devices 2

for i in 1 2 3; do
  expect_rc "shared-$i" 0
  expect_in shared jsonl "\"adapter\":\"LMX0000$i\""
done
records shared 3

# Ctrl+C in mid-image: the cycle's record says interrupted, the device was
# not committed; a trace that replays up to the stop.
expect_rc ctrl-c 7
records ctrl-c 1
for text in '"state":"interrupted"' '"result":-1,"result_text":"interrupted: the run was stopped before the cycle ended"'; do
  expect_in ctrl-c jsonl "$text"
done
expect_in ctrl-c err "lormix: interrupted: the device (00012:00345) was NOT committed and still runs its old firmware"
expect_in ctrl-c trace "M stopped by the operator"
replays ctrl-c "the trace ends inside its cycle"

# SIGTERM after the device behind the bridge answered its final frame with
# R6: its record is kept with what it said (it was not asked after it), and
# the message names each device's state.
expect_rc bridge-term 7
records bridge-term 1
expect_in bridge-term jsonl '"role":"bridge","before":{"id_a":12,"id_b":345'
expect_in bridge-term jsonl '"state":"interrupted","verify":null},{"role":"behind-bridge"'
expect_in bridge-term jsonl '"progress":100,"state":"acknowledged","verify":"not-verified"}],"result":-1'
expect_in bridge-term err "the device behind the bridge (00007:00089) answered its final frame (it said it committed) but was not seen after it: check its level; the bridge device (00012:00345) was NOT committed"

expect_rc hup 7
records hup 1
expect_in hup jsonl '"state":"interrupted"'

expect_rc stop-disk-full 8
expect_in stop-disk-full err "lormix: interrupted: the device (00012:00345) was NOT committed"
expect_in stop-disk-full err "lormix: cannot write the update record to /dev/full: No space left on device"

expect_rc pipe 0
records pipe 1
expect_in pipe jsonl '"result":0'

expect_rc fsize 8
expect_in fsize err "lormix: cannot write the update record to $out/fsize.jsonl: File too large"
[ "$(cat "$out/fsize.jsonl")" = "$filler" ] || fail fsize "the record file was changed"

expect_rc foreign 8
expect_in foreign err "does not end with a whole record"
[ "$(cat "$out/foreign.jsonl")" = "$(printf 'notes for the shift\nno newline at the end')" ] ||
  fail foreign "the file was changed"
if grep -qF "Device searching" "$out/foreign.out"; then fail foreign "ran without its record"; fi

expect_rc day-1 3
expect_rc day-2 7
expect_rc day-3 3
[ "$(grep -c '^# lormix line trace 1$' "$out/day.trace")" = 3 ] || fail day "the trace lost a run's part"
replays day "calls, 2 cycles, results 122 122; 1 cycle(s) cut short (stopped or killed)"

# kill -9 in the second device's image: the first device's record, whole.
expect_rc kill-9 137
records kill-9 1
expect_in kill-9 jsonl '"result":0'

# A real file system that fills up: a tmpfs of two pages, one holding an
# earlier record of 4000 bytes, the other a filler, when this machine lets us
# mount one (root, not a restricted container). The new record outgrows its
# page: exit 8, and the file keeps the earlier line and nothing else.
tiny=$out/tiny
mkdir -p "$tiny"
if mount -t tmpfs -o size=8k tmpfs "$tiny" 2>/dev/null; then
  earlier="{\"earlier\":\"$(head -c 3980 /dev/zero | tr '\0' x)\"}"
  printf '%s\n' "$earlier" >"$tiny/records.jsonl"
  head -c 4096 /dev/zero >"$tiny/filler"
  rc=0
  "$bin/lormix-sim" --simulate up-to-date update --once --record "$tiny/records.jsonl" \
    >"$out/tmpfs-full.out" 2>"$out/tmpfs-full.err" </dev/null || rc=$?
  [ "$rc" = 8 ] || fail tmpfs-full "exit code $rc, expected 8"
  expect_in tmpfs-full err "cannot write the update record to $tiny/records.jsonl"
  [ "$(cat "$tiny/records.jsonl")" = "$earlier" ] || fail tmpfs-full "the record file was changed"
  umount "$tiny"
else
  echo "tmpfs-full: skipped (cannot mount a tmpfs here)"
fi

rc=0
"$bin/lormix-sim" list --record "$out/list.jsonl" >"$out/list.out" 2>"$out/list.err" || rc=$?
[ "$rc" = 2 ] || fail list "list --record: exit code $rc, expected 2"
expect_in list err "list takes only --simulate"

stage_end "station end to end" check replay
