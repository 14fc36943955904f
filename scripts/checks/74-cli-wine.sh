#!/usr/bin/env bash
# The Windows console program, lormix-cli.exe (x86_64), under wine64 against
# the simulated FTD2XX.dll beside it: --once to success (its line trace
# replayed), --adapter on the one adapter, up to date, --simulate telling the
# library its scenario, the production report, the console window closed
# mid-image; with four simulated adapters: two processes updating one adapter
# each into one record file (two whole records, each result on its own
# adapter), list meanwhile (those two in use), a third process asking for a
# busy adapter (none opens within 5 s), an adapter pulled out mid-image and
# put back; then beside a stand-in for the vendor's library (every call
# fails): --simulate refused, the adapter list refused with Windows' advice.
# Each case's exit code and output. Before that, its imports: Windows' own
# DLLs (odbc32 for forward) and FTD2XX.dll with no name beyond the fourteen LORMIX.exe takes (the
# adapter list's two extra functions are looked up at run time). Outputs land
# in build/cli-wine/.
#
# In a whole test run it goes beside stages 72 and 76: it builds only the
# Windows tree, runs the native one's programs, and waits on the clock.
# ci: beside 72 76
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/wine-common.sh
source scripts/stage-common.sh
cli_wine_stage build/cli-wine
dir=build/mingw-x86_64

# --- imports ---------------------------------------------------------------------
ftd2xx_names="FT_Close FT_ClrDtr FT_GetDeviceInfo FT_GetStatus FT_ListDevices FT_OpenEx FT_Read FT_SetBaudRate FT_SetChars FT_SetDataCharacteristics FT_SetDtr FT_SetFlowControl FT_SetLatencyTimer FT_Write"
allowed_dlls="FTD2XX.DLL KERNEL32.DLL MSVCRT.DLL ODBC32.DLL WINMM.DLL"
dump=$(x86_64-w64-mingw32-objdump -p "$dir/lormix-cli.exe")
dlls=$(awk '/DLL Name:/ {print toupper($3)}' <<<"$dump" | sort -u | xargs)
echo "lormix-cli.exe imports: $dlls"
for dll in $dlls; do
  [[ " $allowed_dlls " == *" $dll "* ]] || fail imports "lormix-cli.exe imports $dll"
done
names=$(awk '/DLL Name:/ {inside = (toupper($3) == "FTD2XX.DLL"); next}
             inside && NF == 0 {inside = 0}
             inside && $1 ~ /^[0-9a-f]+$/ && NF >= 3 {print $3}' <<<"$dump" | sort | xargs)
[ "$names" = "$ftd2xx_names" ] || fail imports "lormix-cli.exe takes from FTD2XX.dll: $names"

# --- under wine64 ----------------------------------------------------------------
trap wine_cleanup EXIT
wine_prefix "$root/build/wine-prefix-e2e"

# run NAME SCENARIO ARGS...: lormix-cli.exe with the simulated FTD2XX.dll
# beside it serving SCENARIO ($DIR: another folder; $ADAPTERS: that many
# simulated adapters, each device's state then in NAME.result.SERIAL;
# $UNPLUGGED: the library's unplug folder). Leaves NAME.rc, NAME.out,
# NAME.txt (without carriage returns), NAME.err and NAME.result[.SERIAL].
run() {
  local name=$1 scenario=$2
  shift 2
  local rc=0
  (cd "${DIR:-$dir}" && LORMIX_SIM_SCENARIO=$scenario LORMIX_SIM_RESULT="$(winpath "$root/$out/$name.result")" \
    LORMIX_SIM_ADAPTERS=${ADAPTERS:-} LORMIX_SIM_UNPLUGGED=${UNPLUGGED:-} \
    timeout 180 wine ./lormix-cli.exe "$@" </dev/null >"$root/$out/$name.out" 2>"$root/$out/$name.err") || rc=$?
  tr -d '\r' <"$out/$name.out" >"$out/$name.txt"
  echo "$rc" >"$out/$name.rc"
}
# case_ NAME WANT_RC SCENARIO ARGS...: run, then its exit code.
case_() {
  local name=$1 want=$2
  shift 2
  run "$name" "$@"
  expect_rc "$name" "$want"
}
# wait_for NAME TEXT: until a case running in the background has printed
# TEXT (at most 120 s).
wait_for() {
  local i
  for i in $(seq 1200); do
    grep -qF -- "$2" "$out/$1.out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1" "never printed \"$2\""
}

start=$SECONDS
case_ once-replace 0 replace update --once --trace "$(winpath "$root/$out/once-replace.trace")"
expect_in once-replace txt "Programming, please wait (100%)"
expect_in once-replace txt "update done"
expect_in once-replace result "device 1 TQ410_EN codeH=0A21 codeB=0235 codeS=013F commits=1"
# The trace the FTD2XX binding wrote replays against the update logic (the
# native build's lormix-replay, stage 10).
replayed=$(build/native/replay/lormix-replay "$out/once-replace.trace" 2>&1) || true
case $replayed in
  "replay matches: "*) echo "once-replace: $replayed" ;;
  *) fail once-replace "the trace does not replay: $replayed" ;;
esac

case_ once-up-to-date 3 up-to-date update --once
expect_in once-up-to-date txt "Device is up to date"

# The one simulated adapter, asked for by its serial number.
case_ once-by-serial 0 replace update --once --adapter LMX00001
expect_in once-by-serial result "device 1 TQ410_EN codeH=0A21 codeB=0235 codeS=013F commits=1"

# --simulate names the scenario the simulated library serves, over the environment's.
case_ simulate 3 replace update --simulate up-to-date --once
expect_in simulate txt "Device is up to date"

# An unknown scenario: the simulated library names it and refuses to list;
# the advice is Windows' own.
case_ unknown-scenario 6 nosuch list
expect_in unknown-scenario err "unknown scenario \"nosuch\""
expect_in unknown-scenario err "D2XX driver"
expect_not_in unknown-scenario err "udev"
expect_not_in unknown-scenario err "plugdev"

case_ list 0 replace list
expect_in list txt "SERIAL"
# The console window closed mid-image: Windows ends the program as soon as
# its handler returns, so the handler waits for the run to stop at its next
# exchange. lormix-console-close plays the console host (tests/e2e/).
rc=0
(cd "$dir" && LORMIX_SIM_SCENARIO=replace LORMIX_SIM_RESULT="$(winpath "$root/$out/close.result")" \
  timeout 180 wine ./lormix-console-close.exe "$(winpath "$root/$out/close.out")" "Programming, please wait ( 30%)" \
  ./lormix-cli.exe update --once --trace "$(winpath "$root/$out/close.trace")" \
  </dev/null >"$root/$out/close.out" 2>"$root/$out/close.err") || rc=$?
tr -d '\r' <"$out/close.out" >"$out/close.txt"
echo "$rc" >"$out/close.rc"
expect_rc close 7  # interrupted
expect_in close err "CTRL_CLOSE_EVENT delivered"
expect_in close err "interrupted: the device (00012:00345) was NOT committed"
expect_in close result "device 1 TQ410_EN codeH=0A21 codeB=0235 codeS=0100 commits=0"
tail -n 1 "$out/close.trace" | grep -q "M stopped by the operator" || fail close "the trace's tail is lost"

# The production report reads the same records to the same summary as on
# Linux (stage 79 checks the figures), and writes its page.
case_ report 0 replace report "$(winpath "$root/tests/station/golden_records.jsonl")" \
  --html "$(winpath "$root/$out/report.html")"
if ! diff <(build/native/lormix-sim report tests/station/golden_records.jsonl) "$out/report.txt" >"$out/report.diff"; then
  fail report "the summary differs from lormix-sim's: $(head -5 "$out/report.diff")"
fi
grep -qF 'data-figure="units.seen" data-value="4"' "$out/report.html" || fail report "no page, or not 4 units"

# --- four simulated adapters, one process on each as on real hardware ----------
# Two processes update one adapter each, appending to one record file; while
# they program, list shows those two in use (the vendor's library tells
# nothing more of an adapter open elsewhere) and a third process asking for
# one of them opens none. Each process's result lands on its own adapter only.
# Before any is open, list names all four, each free, in serial order.
ADAPTERS=4 case_ list-idle 0 replace list
[ "$(grep -Eo '^LMX0000[1-4] +FT232R USB UART +no$' "$out/list-idle.txt" | cut -c1-8 | xargs)" = "LMX00001 LMX00002 LMX00003 LMX00004" ] ||
  fail list-idle "the four adapters are not listed free in serial order"
checker=build/native/tests/lormix_json_lines_check
records=$(winpath "$root/$out/two.jsonl")
ADAPTERS=4 run two-first replace update --once --adapter LMX00002 --record "$records" &
first=$!
ADAPTERS=4 run two-second replace update --once --adapter LMX00003 --record "$records" &
second=$!
wait_for two-first "Programming, please wait"
wait_for two-second "Programming, please wait"
ADAPTERS=4 case_ list-four 0 replace list
ADAPTERS=4 case_ busy 6 replace update --once --adapter LMX00002
wait "$first" "$second" || true
expect_rc two-first 0
expect_rc two-second 0
expect_in two-first result.LMX00002 "device 1 TQ410_EN codeH=0A21 codeB=0235 codeS=013F commits=1"
expect_in two-second result.LMX00003 "device 1 TQ410_EN codeH=0A21 codeB=0235 codeS=013F commits=1"
for name in two-first two-second list-four busy; do
  written=$(cd "$out" && ls "$name".result* 2>/dev/null | xargs) || true
  case $name in
    two-first) want=two-first.result.LMX00002 ;;
    two-second) want=two-second.result.LMX00003 ;;
    *) want="" ;;  # nothing opened, nothing written
  esac
  [ "$written" = "$want" ] || fail "$name" "result files: \"$written\", expected \"$want\""
done
n=$("$checker" "$out/two.jsonl" 2>"$out/two-first.check") || fail two-first "record file: $(cat "$out/two-first.check")"
[ "$n" = 2 ] || fail two-first "$n whole records in the shared file, expected 2"
for serial in LMX00002 LMX00003; do
  grep -q "\"adapter\":\"$serial\",.*\"state\":\"committed\"" "$out/two.jsonl" ||
    fail two-first "no committed record of $serial"
done
for serial in LMX00001 LMX00004; do
  grep -Eq "^$serial +FT232R USB UART +no\$" "$out/list-four.txt" || fail list-four "$serial not listed as free"
done
[ "$(grep -c '^(unknown)  *(unknown)  *yes$' "$out/list-four.txt")" = 2 ] || fail list-four "not two adapters in use"
expect_not_in list-four txt "LMX00002"
expect_in busy err "no adapter could be opened within 5 s"

# An adapter pulled out mid-image (a file named after it in the library's
# unplug folder): the update fails, the device keeps its old firmware, list
# leaves the adapter out; put back, it updates.
unplugged=$out/unplugged
mkdir -p "$unplugged"
export UNPLUGGED
UNPLUGGED=$(winpath "$unplugged")
ADAPTERS=2 run pulled replace update --once --adapter LMX00002 &
pulled=$!
wait_for pulled "Programming, please wait ( 30%)"
touch "$unplugged/LMX00002"
wait "$pulled" || true
expect_rc pulled 1
expect_in pulled result.LMX00002 "device 1 TQ410_EN codeH=0A21 codeB=0235 codeS=0100 commits=0"
ADAPTERS=2 case_ pulled-list 0 replace list
expect_in pulled-list txt "LMX00001"
expect_not_in pulled-list txt "LMX00002"
rm "$unplugged/LMX00002"
ADAPTERS=2 case_ put-back 0 replace update --once --adapter LMX00002
expect_in put-back result.LMX00002 "device 1 TQ410_EN codeH=0A21 codeB=0235 codeS=013F commits=1"
unset UNPLUGGED

# Beside a library that is not the simulated one: every function fails.
vendor=$out/vendor
mkdir -p "$vendor"
cp "$dir/lormix-cli.exe" "$vendor/"
printf 'int FT_%s(void) { return 4; }\n' ListDevices OpenEx Close SetFlowControl SetDataCharacteristics SetBaudRate \
  SetLatencyTimer SetChars GetStatus Read Write GetDeviceInfo SetDtr ClrDtr >"$vendor/stand_in.c"
x86_64-w64-mingw32-gcc -shared -o "$vendor/FTD2XX.dll" "$vendor/stand_in.c" link/ftd2xx_x86_64.def
DIR=$vendor case_ vendor-simulate 2 replace update --simulate replace --once
expect_in vendor-simulate err "--simulate needs the simulated FTD2XX.dll beside lormix-cli.exe"
[ "$(wc -l <"$out/vendor-simulate.err")" = 1 ] || fail vendor-simulate "stderr is not one line"
DIR=$vendor case_ vendor-list 6 replace list
expect_in vendor-list err "FTD2XX.dll cannot list the adapters: check that the adapter vendor's D2XX driver is installed"
DIR=$vendor case_ vendor-help 0 replace --help
expect_in vendor-help txt "Usage: lormix-cli [update]"
expect_in vendor-help txt "the simulated FTD2XX.dll beside this program"
expect_in vendor-help txt "--all"
echo "wine runs: $((SECONDS - start)) s"

stage_end "Windows console program" txt result
