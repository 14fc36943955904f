#!/usr/bin/env bash
# Many adapters at once on Windows: lormix-cli.exe update --all --once
# (x86_64) under wine64, on the simulated FTD2XX.dll holding four adapters
# (LORMIX_SIM_ADAPTERS=4), each with its own device of the scenario, all
# records into one file. Cases, side by side as they mostly wait on the line:
#   unplugged  one adapter pulled out mid-image (LORMIX_SIM_UNPLUGGED): the
#              other three committed, the fourth not
#   ctrl-c     Ctrl+C mid-image (SIGINT, which Wine hands the program as
#              CTRL_C_EVENT): every worker stops at an exchange boundary,
#              its cycle recorded as interrupted, nothing committed, exit 7
#   close      the console window closed mid-image (lormix-console-close plays
#              the console host): the same, within the 5 s Windows gives
#   killed     a worker killed mid-image is reported and started again, and
#              updates its device afresh
#   orphans    the supervisor killed mid-image: no worker outlives it (the Job
#              object kills them as its last handle closes)
# Then alone, the benchmark's two points, as tests/usb/multi_bench.sh prints
# them for Linux: one adapter, then four, which is also the case
#   four       four devices updated, the record file holds four whole records
# Outputs land in build/multi-wine/ (a case's result files: CASE.result.SERIAL).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/wine-common.sh
source scripts/stage-common.sh
cli_wine_stage "$PWD/build/multi-wine"
cmake --preset native >/dev/null
cmake --build --preset native -j "$(nproc)" --target lormix_json_lines_check >/dev/null
dir=$root/build/mingw-x86_64
check=$root/build/native/tests/lormix_json_lines_check

# The simulated adapters of one Wine prefix are one set: a process holding
# LMX00001 holds it for all (a named object per adapter), as one machine's
# adapters are. Each case beside the others gets a prefix of its own, a copy
# of the shared one (linked: Wine replaces a registry file as it saves it).
cleanup() {
  local p
  for p in "$out"/*.prefix; do
    [ -d "$p" ] && WINEPREFIX=$p wineserver -k >/dev/null 2>&1 || true
  done
  wine_cleanup
}
trap cleanup EXIT
wine_prefix "$root/build/wine-prefix-e2e"
base_prefix=$WINEPREFIX
# own_prefix NAME: the case's processes run in a prefix of their own.
own_prefix() {
  cp -al "$base_prefix" "$out/$1.prefix"
  rm -f "$out/$1.prefix/"*.reg
  cp "$base_prefix/"*.reg "$out/$1.prefix/"
  export WINEPREFIX=$out/$1.prefix
}

# launch NAME ARGS...: lormix-cli.exe update --all --once --simulate replace
# --record NAME.jsonl ARGS... on $ADAPTERS (4) simulated adapters, in the
# background, run by the program and arguments in the array wrap (if any);
# $pid is the Wine process itself (signals reach the program). Adapters
# pulled out: files in NAME.gone/.
wrap=()
launch() {
  local name=$1
  shift
  mkdir -p "$out/$name.gone"
  (cd "$dir" && LORMIX_SIM_ADAPTERS=${ADAPTERS:-4} LORMIX_SIM_RESULT="$(winpath "$out/$name.result")" \
    LORMIX_SIM_UNPLUGGED="$(winpath "$out/$name.gone")" exec wine "${wrap[@]}" ./lormix-cli.exe \
    update --all --once --simulate replace --record "$(winpath "$out/$name.jsonl")" "$@" \
    </dev/null >"$out/$name.raw" 2>"$out/$name.err") &
  pid=$!
}

# finish NAME: waits (at most 180 s) for the case's Wine process: its exit
# code to NAME.rc, its display without carriage returns to NAME.out.
finish() {
  local name=$1 rc=0
  for _ in $(seq 1800); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "stage: timed out" >>"$out/$name.err"
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" || rc=$?
  echo "$rc" >"$out/$name.rc"
  tr -d '\r' <"$out/$name.raw" >"$out/$name.out"
}

# await NAME RE...: waits (at most 120 s) until the case's display has a line
# matching each extended RE. Returns 1 when it never did. The limit is of
# time, not of tries: a try costs two processes, which on an idle machine
# made 1,200 tries last 3 s, less than Wine takes to start the workers.
await() {
  local name=$1 re until=$((SECONDS + 120))
  shift
  while [ "$SECONDS" -lt "$until" ]; do
    for re in "$@"; do
      tr -d '\r' 2>/dev/null <"$out/$name.raw" | grep -Eq -- "$re" || { sleep 0.05; continue 2; }
    done
    return 0
  done
  echo "stage: the display never showed /$*/" >>"$out/$name.err"
  return 1
}

# worker_re NAME [SERIAL]: the command line of the case's workers (of the
# one on SERIAL), as a pattern for pgrep -f; Wine shows the Windows one.
worker_re() {
  echo "--adapter=${2:-LMX[0-9]+} --yes --worker-lines --once --record .*$(sed 's/[^A-Za-z0-9]/./g' <<<"$out/$1.jsonl")"
}

# records NAME MIN MAX: every line of the record file is a whole record, and
# MIN..MAX of them are of cycles that ended (not interrupted, result -1); an
# interrupted cycle never claims a committed device.
records() {
  local n stopped
  n=$("$check" "$out/$1.jsonl" 2>"$out/$1.check") || {
    fail "$1" "record file: $(cat "$out/$1.check")"
    return
  }
  stopped=$(grep -c '"result":-1,' "$out/$1.jsonl" || true)
  n=$((n - stopped))
  [ "$n" -ge "$2" ] && [ "$n" -le "$3" ] || fail "$1" "$n records of ended cycles, expected $2..$3"
  ! grep '"result":-1,' "$out/$1.jsonl" | grep -q '"state":"committed"' ||
    fail "$1" "an interrupted cycle claims a committed device"
}
# has NAME FILE RE / lacks NAME FILE RE: $out/NAME.FILE has (no) line matching RE.
has() { grep -Eq -- "$3" "$out/$1.$2" 2>/dev/null || fail "$1" "$1.$2 lacks /$3/"; }
lacks() { ! grep -Eq -- "$3" "$out/$1.$2" 2>/dev/null || fail "$1" "$1.$2 has /$3/"; }
committed() { echo "\"adapter\":\"$1\".*\"state\":\"committed\""; }
mid_image() { echo "^$1 +programming .* [2-9]0%"; }
all_mid_image() { await "$1" "$(mid_image LMX00001)" "$(mid_image LMX00002)" "$(mid_image LMX00003)" "$(mid_image LMX00004)"; }
taken=" codeS=013F commits=1"
untouched=" codeS=0100 commits=0"

start=$SECONDS
(
  own_prefix unplugged
  launch unplugged
  await unplugged "$(mid_image LMX00002)" && touch "$out/unplugged.gone/LMX00002"
  finish unplugged
) &
(
  own_prefix ctrl-c
  launch ctrl-c
  all_mid_image ctrl-c && kill -INT "$pid"
  finish ctrl-c
) &
(
  # The stand-in for the console host watches the display in close.raw.
  wrap=(./lormix-console-close.exe "$(winpath "$out/close.raw")" "LMX00004  programming   [##........]  20%")
  own_prefix close
  launch close
  finish close
) &
(
  own_prefix killed
  launch killed
  await killed "$(mid_image LMX00001)" && pkill -KILL -f -- "$(worker_re killed LMX00001)"
  finish killed
) &
(
  own_prefix orphans
  launch orphans
  if all_mid_image orphans; then
    kill -KILL "$pid"
    for _ in $(seq 100); do
      pgrep -f -- "$(worker_re orphans)" >/dev/null || break
      sleep 0.1
    done
    pgrep -af -- "$(worker_re orphans)" >"$out/orphans.left" || true
  fi
  finish orphans
) 2>"$out/orphans.shell" & # (where bash says "Killed")
wait
echo "multi-adapter runs under Wine: $((SECONDS - start)) s"

# The benchmark, alone on the machine: one adapter, then four (case four),
# with the prefix's Wine server and services already up for both.
wineserver -p >/dev/null 2>&1 || true
(cd "$dir" && wine ./lormix-cli.exe --version >/dev/null)
bench=()
bench_points() {
  local n name t0 t1 cycle
  for n in 1 4; do
    name=four
    [ "$n" = 1 ] && name=one
    t0=$(date +%s%3N)
    ADAPTERS=$n launch "$name"
    finish "$name"
    t1=$(date +%s%3N)
    cycle=$(grep -o '"duration_ms":[0-9]*' "$out/$name.jsonl" 2>/dev/null | cut -d: -f2 | sort -n | tail -1)
    bench+=("$n ${cycle:-0} $((t1 - t0))")
  done
}
campaign_paused bench_points

expect_rc four 0
records four 4 4
for n in 1 2 3 4; do
  has four jsonl "$(committed LMX0000$n)"
  has four "result.LMX0000$n" "device 1 TQ410_EN .*$taken"
  has four out "^LMX0000$n +done .*1 updated, last: committed, verified \(00012:00345\) TQ410_EN ver. 01.20"
done
has four out "4 device\(s\) updated on 4 adapter\(s\)"
expect_rc one 0
records one 1 1

# The pulled-out adapter's worker finds its adapter gone itself: the driver
# does not name an adapter another process holds, so the listing cannot say
# which one went.
expect_rc unplugged 1
records unplugged 4 4
for n in 1 3 4; do
  has unplugged jsonl "$(committed LMX0000$n)"
  has unplugged "result.LMX0000$n" "device 1 TQ410_EN .*$taken"
done
lacks unplugged jsonl "$(committed LMX00002)"
has unplugged result.LMX00002 "device 1 TQ410_EN .*$untouched"
has unplugged out "^LMX00002 +exit code 1 "

for name in ctrl-c close; do
  expect_rc "$name" 7
  records "$name" 0 0
  has "$name" out "interrupted: stopping every adapter at its next exchange"
  for n in 1 2 3 4; do
    has "$name" jsonl "\"adapter\":\"LMX0000$n\".*\"state\":\"interrupted\",\"verify\":null\}\],\"result\":-1,"
    has "$name" "result.LMX0000$n" "device 1 TQ410_EN .*$untouched"
    has "$name" out "^LMX0000$n: interrupted: the device \(00012:00345\) was NOT committed"
    has "$name" out "^LMX0000$n +exit code 7 .*last: interrupted"
  done
done
expect_in close err "CTRL_CLOSE_EVENT delivered"

# Under Wine a process killed from Linux ends with exit code 0, which the
# worker did not say: a crash all the same.
expect_rc killed 0
records killed 4 4
for n in 1 2 3 4; do has killed jsonl "$(committed LMX0000$n)"; done
has killed out "^LMX00001: worker crashed \(killed, exit code 0\): starting it again"
has killed out "^LMX00001 +done .*1 updated, last: committed, verified .*\(restarted 1x\)"
has killed result.LMX00001 "device 1 TQ410_EN .*$taken"

expect_rc orphans 137
[ -f "$out/orphans.left" ] || fail orphans "the run never got mid-image"
[ ! -s "$out/orphans.left" ] || fail orphans "workers outlived their supervisor: $(cat "$out/orphans.left")"
for n in 1 2 3 4; do has orphans "result.LMX0000$n" "device 1 TQ410_EN .*$untouched"; done
lacks orphans jsonl '"state":"committed"'

stage_end "many adapters under Wine" result.LMX00001 result.LMX00002 check

# As tests/usb/multi_bench.sh prints it for Linux: the slowest device's cycle
# (its record's duration_ms) and the wall time until every device committed,
# each against one adapter alone.
printf '%-8s %14s %8s %12s %8s\n' adapters slowest-cycle-ms ratio wall-ms ratio
read -r _ base_cycle base_wall <<<"${bench[0]}"
for point in "${bench[@]}"; do
  read -r n cycle wall <<<"$point"
  printf '%-8s %14s %8s %12s %8s\n' "$n" "$cycle" "$(awk -v a="$cycle" -v b="$base_cycle" 'BEGIN{printf "%.3fx", a/b}')" \
    "$wall" "$(awk -v a="$wall" -v b="$base_wall" 'BEGIN{printf "%.3fx", a/b}')"
done
