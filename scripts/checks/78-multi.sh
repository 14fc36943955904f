#!/usr/bin/env bash
# Many adapters at once through the real USB stack: lormix update --all on
# FT232R adapters emulated with umockdev (tests/usb/), each with its own
# simulated device on the real clock, all records into one file. Cases, side
# by side as they mostly wait on the line:
#   four        four adapters, four devices, four committed records, beside
#               one busy loop per core at the command's priority
#               (tests/usb/cpu_hog.sh; the emulation runs above it), after
#               the others: no emulated chip drops a received byte
#   unplugged   one of four adapters pulled out mid-image, the others finish
#   killed      kill -9 of the whole process group mid-image: earlier records
#               whole, the interrupted device not recorded as updated
#   comeback    an adapter pulled out mid-image and put back gets a new
#               worker; both devices end committed
#   restart     a worker killed mid-image (lormix-sim) is reported and
#               started again, and updates the device afresh
#   hangup      SIGHUP to the supervisor mid-image (lormix-sim): every worker
#               stops, its cycle recorded as interrupted, exit code 7
#   full-disk   a worker's record cannot be written (/dev/full, lormix-sim):
#               every adapter stops, exit code 8
#   once        --all --once: one device per adapter, the run's exit code
#               that of the first adapter that did not succeed
#   verify-mixed  --all --once: a unit gone right after its R6 and one whose
#               R6 was lost: "committed, NOT verified" and "committed,
#               verified", the totals counting the verified one
#   seventeen   --all --once on 17 adapters, the last-plugged one with the
#               lowest serial: every adapter gets a worker, each adapter is
#               claimed once (by its own worker: no worker start probes the
#               others)
#   hung-listing  the supervisor's adapter listing hangs (lormix-sim): each
#               is killed after its time-out, the worker's reports are read
#               all along, and the run ends with the device committed
# Then the multi-adapter benchmark's 1- and 4-adapter points
# (tests/usb/multi_bench.sh; the whole table: give it 1 2 4 8).
# Outputs land in build/native/multi-cases/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/stage-common.sh
tree=$PWD/build/native

usb_stage_build lormix lormix-sim lormix-usb-emu lormix_json_lines_check

emu=$tree/tests/usb/lormix-usb-emu
lormix=$tree/lormix
check=$tree/tests/lormix_json_lines_check
case_folder "$tree/multi-cases"

# run CASE EMU_ARGS... -- LORMIX_ARGS...: in the background; the record file
# is $out/CASE.jsonl, the emulation's report $out/CASE.result.
run() { run_case "$1" 240 "$emu" --result "$out/$1.result" "${@:2}"; }

# has CASE EXT RE: $out/CASE.EXT has a line matching the extended RE.
has() { grep -Eq -- "$3" "$out/$1.$2" || fail "$1" "$1.$2 lacks /$3/"; }
lacks() { ! grep -Eq -- "$3" "$out/$1.$2" || fail "$1" "$1.$2 has /$3/"; }
# records CASE MIN MAX: every line of the record file parses, MIN..MAX
# records of cycles that ended. The stop also ends each cycle under way with
# a record (result -1, "interrupted"); how many it catches depends on timing:
# those are checked only for not claiming a commit.
records() {
  local n
  n=$("$check" "$out/$1.jsonl" 2>"$out/$1.check") || {
    fail "$1" "record file: $(cat "$out/$1.check")"
    return
  }
  local stopped
  stopped=$(grep -c '"result":-1,' "$out/$1.jsonl" || true)
  n=$((n - stopped))
  [ "$n" -ge "$2" ] && [ "$n" -le "$3" ] || fail "$1" "$n records of ended cycles, expected $2..$3"
  ! grep '"result":-1,' "$out/$1.jsonl" | grep -q '"state":"committed"' ||
    fail "$1" "an interrupted cycle claims a committed device"
}
committed() { echo "\"adapter\":\"$1\".*\"state\":\"committed\""; }
# The stop comes once the record file holds a record of each device that
# took its image (--interrupt-after-records), not at the devices' own
# commits: a worker starved beside the hog had not yet read its R6 then, and
# rightly recorded "unconfirmed". A record may say "acknowledged" (it said
# R6 and was not seen after it); the emulation's report has the truth.
took() { echo "\"adapter\":\"$1\".*\"state\":\"(committed|acknowledged)\""; }

start=$SECONDS
# Each adapter's device a unit of its own, so the report (stage 79) can name
# the one left uncommitted.
run unplugged --adapters 4 --scenario replace --unplug-adapter 2 --unplug-after-bytes 30000 --unit-ids \
  --interrupt-after-records "$out/unplugged.jsonl" 3 -- "$lormix" update --all --record "$out/unplugged.jsonl"
# Adapter 1's device is up to date: its record is written within seconds,
# well before adapter 2's image is half written.
run killed --adapters 2 --scenario up-to-date,replace --kill-after-bytes 35000 \
  -- "$lormix" update --all --record "$out/killed.jsonl"
# Adapter 1: the scenario pulls it out after twelve blocks and puts it back
# 6 s later; its device is then updated afresh by a new worker.
run comeback --adapters 2 --scenario pulled-out,replace --interrupt-after-records "$out/comeback.jsonl" 2 \
  -- "$lormix" update --all --record "$out/comeback.jsonl"
# wait_for FILE ERE SECONDS: until FILE has a line matching ERE, or SECONDS.
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return
    sleep 0.1
  done
}
# sim_all_case NAME ACTION: lormix-sim update --all on replacing devices, in
# the background; once LMX00001 is mid-image ACTION runs (the supervisor's
# pid in $pid); the run's exit code lands in NAME.rc. On lormix-sim (each
# worker with its own simulated adapter and device): a process killed under
# the USB emulation can leave its emulated adapter claimed, which a real
# kernel never does.
sim_all_case() {
  local name=$1 action=$2
  (
    "$tree/lormix-sim" update --all --simulate replace --record "$out/$name.jsonl" \
      </dev/null >"$out/$name.out" 2>"$out/$name.err" &
    pid=$!
    wait_for "$out/$name.out" "^LMX00001 +programming .* [2-9][0-9]%" 60
    "$action"
    rc=0
    wait "$pid" || rc=$?
    echo "$rc" >"$out/$name.rc"
  ) &
}
# A worker killed mid-image is started again and updates the device afresh.
kill_worker() {
  pkill -KILL -f -- "--adapter=LMX00001 --yes --worker-lines --record $out/restart.jsonl" || true
  wait_for "$out/restart.out" "1 updated, last: committed" 90
  kill -INT "$pid"
}
sim_all_case restart kill_worker
# The terminal or SSH session goes away in mid-image: SIGHUP to the
# supervisor stops every worker as Ctrl+C does, each cycle with its record.
hang_up() { kill -HUP "$pid"; }
sim_all_case hangup hang_up
run_case full-disk 120 "$tree/lormix-sim" update --all --simulate up-to-date --record /dev/full
run once --adapters 3 --scenario replace,up-to-date,no-image \
  -- "$lormix" update --all --once --record "$out/once.jsonl"
run verify-mixed --adapters 2 --scenario unplugged-at-commit,answer-lost \
  -- "$lormix" update --all --once --record "$out/verify-mixed.jsonl"
# The simulated USB stack hangs in the supervisor's listings from 3 s on
# (its workers list once, at their start). On lormix-sim: a process frozen
# in the middle of an ioctl would stall the USB emulation itself, which a
# real kernel never does.
run_case hung-listing 120 env LORMIX_SIM_LIST_HANG_AFTER_MS=3000 "$tree/lormix-sim" update --all --once \
  --simulate replace --record "$out/hung-listing.jsonl"
wait
# Four adapters beside the CPU hog, alone: the load is the hog's, not the
# other cases' (those run fifteen emulated adapters at once).
run_case four 240 bash tests/usb/cpu_hog.sh "$emu" --result "$out/four.result" \
  --adapters 4 --scenario replace --interrupt-after-records "$out/four.jsonl" 4 \
  -- "$lormix" update --all --record "$out/four.jsonl"
wait
# Seventeen emulated adapters started at once, alone: beside the other
# cases, a loaded machine was seen to make the emulation drop a client.
run seventeen --adapters 17 --scenario up-to-date \
  --serials LMXU0002,LMXU0003,LMXU0004,LMXU0005,LMXU0006,LMXU0007,LMXU0008,LMXU0009,LMXU0010,LMXU0011,LMXU0012,LMXU0013,LMXU0014,LMXU0015,LMXU0016,LMXU0017,LMXU0001 \
  -- "$lormix" update --all --once --record "$out/seventeen.jsonl"
wait
echo "multi-adapter runs: $((SECONDS - start)) s"

expect_rc four 7
records four 4 4
for n in 1 2 3 4; do
  has four jsonl "$(took LMXU000$n)"
  has four result "adapter $n device 1 TQ410_EN .*codeS=013F commits=1"
  has four result "adapter $n serial=LMXU000$n plugged-in closed .*reset-line=released"
  # Claimed by its own worker only: once for its device, and once more when
  # the worker began its next cycle before the fourth commit came (a loaded
  # machine); no worker's start probes the others (that would be one claim
  # per worker start on every adapter), and the serial driver goes once.
  has four result "adapter $n serial=LMXU000$n plugged-in closed claims=[12] driver=none detaches=1 "
  has four out "^LMXU000$n +stopped .*1 updated, last: committed, (NOT )?verified \(00012:00345\) TQ410_EN ver. 01.20"
done
has four out "4 device\(s\) updated on 4 adapter\(s\)"
# No emulated chip dropped a received byte, here nor in the other cases on
# emulated adapters (the killed one's host is gone: what its line brings
# after the kill is nobody's).
for name in four unplugged comeback once seventeen; do lacks "$name" result "overrun=[1-9]"; done

expect_rc unplugged 7
records unplugged 3 4
for n in 1 3 4; do
  has unplugged jsonl "$(took LMXU000$n)"
  has unplugged result "adapter $n device 1 TQ410_EN .*commits=1"
done
lacks unplugged jsonl "$(took LMXU0002)"
has unplugged result "adapter 2 serial=LMXU0002 unplugged"
has unplugged result "adapter 2 device 1 TQ410_EN .*codeS=0100 commits=0"
has unplugged out "^LMXU0002 +unplugged"

expect_rc killed 137
records killed 1 99
has killed jsonl '"adapter":"LMXU0001".*"no_image":"up to date"'
lacks killed jsonl '"adapter":"LMXU0002"'
has killed result "adapter 2 device 1 TQ410_EN .*codeS=0100 commits=0"
has killed err "process group killed"
if pgrep -f -- "--record $out/killed.jsonl" >/dev/null; then fail killed "a worker outlived the kill"; fi

expect_rc comeback 7
records comeback 2 4
has comeback jsonl "$(took LMXU0001)"
has comeback jsonl "$(took LMXU0002)"
has comeback result "adapter 1 device 1 TQ410_EN .*codeS=013F commits=1"
has comeback result "adapter 2 device 1 TQ410_EN .*codeS=013F commits=1"
has comeback out "^LMXU0001 +unplugged"
has comeback out "LMXU0001: plugged in again"

expect_rc restart 7
records restart 1 1
has restart jsonl "$(committed LMX00001)"
has restart out "LMX00001: worker crashed \(signal 9\): starting it again"
has restart out "^LMX00001 +stopped .*1 updated, last: committed, .*\(restarted 1x\)"

expect_rc hangup 7
records hangup 0 0
has hangup jsonl '"adapter":"LMX00001".*"state":"interrupted","verify":null\}\],"result":-1,'
if pgrep -f -- "--record $out/hangup.jsonl" >/dev/null; then fail hangup "a worker outlived the hang-up"; fi

expect_rc full-disk 8
has full-disk out "LMX00001: cannot write the update record to /dev/full"
has full-disk out "a record could not be written \(LMX00001\): stopping every adapter"

expect_rc once 3
records once 3 3
has once jsonl "$(committed LMXU0001)"
has once jsonl '"adapter":"LMXU0002".*"no_image":"up to date"'
has once jsonl '"adapter":"LMXU0003".*"no_image":"no image fits"'
has once result "adapter 1 device 1 TQ410_EN .*codeS=013F commits=1"
for n in 1 2 3; do has once result "adapter $n serial=LMXU000$n plugged-in closed .*reset-line=released"; done
has once out "^LMXU0001 +done .*1 updated, last: committed, verified \(00012:00345\) TQ410_EN ver. 01.20"
has once out "^LMXU0002 +exit code 3 .*last: up to date"
has once out "^LMXU0003 +exit code 4 .*last: no image fits"
has once out "1 device\(s\) updated on 3 adapter\(s\)"

# One unit pulled right after its R6, one whose R6 was lost but that runs
# the new level when asked: the table tells "NOT verified" from verified in
# its final lines, the totals count the verified one, and the first one's
# unanswered reads after its commit are no failure.
# On a loaded machine the emulation itself may stall (no adapter does). A
# stall that holds the first unit's echo or R6 past the host's window makes
# the final frame go again, to a unit already gone, and the record's
# "unconfirmed" is the truth. Only that outcome, and only with such a stall
# in the emulation's report (stall-at-commit), passes in place of the first.
stall=$(sed -n 's/^adapter 1 serial=LMXU0001 .* stall-at-commit=\([0-9]*\)ms .*/\1/p' "$out/verify-mixed.result")
if grep -q '"adapter":"LMXU0001".*"state":"unconfirmed"' "$out/verify-mixed.jsonl" && [ "${stall:-0}" -gt 0 ]; then
  echo "verify-mixed: LMXU0001 unconfirmed after the emulation stalled ${stall} ms at its commit"
  expect_rc verify-mixed 1
  has verify-mixed jsonl '"adapter":"LMXU0001".*"state":"unconfirmed","verify":"not-verified"\}\],"result":2,'
  has verify-mixed result "adapter 1 device 1 TQ410_EN .*codeS=013F commits=1"
else
  expect_rc verify-mixed 0
  has verify-mixed jsonl '"adapter":"LMXU0001".*"state":"acknowledged","verify":"not-verified"'
  has verify-mixed out "^LMXU0001 +done .*1 updated, last: committed, NOT verified \(00012:00345\) TQ410_EN ver. 01.20"
  has verify-mixed out "total: 2 updated \(1 verified\), 0 failed on 2 adapter\(s\)"
  lacks verify-mixed out "failed: "
fi
records verify-mixed 2 2
has verify-mixed jsonl '"adapter":"LMXU0002".*"state":"committed","verify":"verified"'
has verify-mixed out "^LMXU0002 +done .*1 updated, last: committed, verified \(00012:00345\) TQ410_EN ver. 01.20"

expect_rc seventeen 3
records seventeen 17 17
for n in $(seq -w 1 17); do
  has seventeen jsonl "\"adapter\":\"LMXU00$n\".*\"no_image\":\"up to date\""
  has seventeen out "^LMXU00$n +exit code 3 .*last: up to date"
done
for n in $(seq 1 17); do has seventeen result "adapter $n serial=LMXU00[0-9][0-9] plugged-in closed claims=1 "; done
lacks seventeen out "unplugged"

expect_rc hung-listing 0
records hung-listing 1 1
has hung-listing jsonl "$(committed LMX00001)"
has hung-listing out "the adapters could not be listed just now; trying again"
has hung-listing out "^LMX00001 +programming .* [1-9]0%"
has hung-listing out "^LMX00001 +done .*1 updated, last: committed"

stage_end multi-adapter

campaign_paused bash tests/usb/multi_bench.sh 1 4
