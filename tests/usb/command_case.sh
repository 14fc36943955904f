#!/usr/bin/env bash
# One command-level case: runs the lormix command under lormix-usb-emu
# (emulated FT232R adapters on the USB device-file interface, simulated
# devices behind) and checks its exit code, its output and the final state of
# the adapters and devices.
#
#   command_case.sh NAME WANT_RC WORKDIR EMU LORMIX [CHECK...] -- EMU_ARGS... -- LORMIX_ARGS...
#
# CHECK: --result-has RE | --result-lacks RE | --output-has RE (extended regular
# expressions; output is the command's stdout and stderr together) |
# --file-has FILE RE (a file the command wrote) | --replays REPLAY TRACE (the
# line trace the command wrote replays to the end against the update logic) |
# --retries-explained SCRIPT TRACE (no frame of the trace sent twice unless
# the emulated line fell silent mid-echo: tests/usb/retries_explained.py).
# Every case also checks that no emulated chip dropped a received byte
# (overrun=0 on every adapter line of the result): the host must take what
# the line brings however busy the machine is (stage 45 runs the cases
# beside one busy loop per core).
set -uo pipefail
name=$1 want=$2 work=$3 emu=$4 lormix=$5
shift 5
has=() lacks=() output=() files=() replays=() explained=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  case $1 in
    --result-has) has+=("$2") ;;
    --result-lacks) lacks+=("$2") ;;
    --output-has) output+=("$2") ;;
    --file-has) files+=("$2" "$3"); shift ;;
    --replays) replays+=("$2" "$3"); shift ;;
    --retries-explained) explained+=("$2" "$3"); shift ;;
    *) echo "command_case.sh: unknown check $1" >&2; exit 2 ;;
  esac
  shift 2
done
shift  # --
emu_args=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do emu_args+=("$1"); shift; done
shift  # --

mkdir -p "$work"
out=$work/$name
rm -f "$out".*  # what an earlier run of the case left, records and traces included
rc=0
timeout 240 "$emu" "${emu_args[@]}" --result "$out.result" -- "$lormix" "$@" \
  </dev/null >"$out.out" 2>"$out.err" || rc=$?
cat "$out.out" "$out.err" >"$out.all"

failed=0
fail() {
  echo "FAIL $name: $*"
  failed=1
}
[ "$rc" = "$want" ] || fail "exit code $rc, expected $want"
for re in "${has[@]}"; do grep -Eq -- "$re" "$out.result" || fail "result lacks /$re/"; done
for re in "${lacks[@]}"; do ! grep -Eq -- "$re" "$out.result" || fail "result has /$re/"; done
! grep -Eq -- "overrun=[1-9]" "$out.result" ||
  fail "the emulated chip dropped received bytes: $(grep -Eo 'adapter [0-9]+ .*overrun=[1-9][0-9]*' "$out.result" | sed -E 's/ serial.* (overrun=)/ \1/' | tr '\n' ' ')"
grep -q "^wall=" "$out.result" 2>/dev/null && echo "$name: $(grep -o 'overrun=[0-9]*' "$out.result" | tr '\n' ' ')$(grep '^wall=' "$out.result")" 
for re in "${output[@]}"; do grep -Eq -- "$re" "$out.all" || fail "output lacks /$re/"; done
for ((i = 0; i < ${#files[@]}; i += 2)); do
  grep -Eq -- "${files[i+1]}" "${files[i]}" || fail "${files[i]} lacks /${files[i+1]}/"
done
for ((i = 0; i < ${#replays[@]}; i += 2)); do
  replayed=$("${replays[i]}" "${replays[i+1]}" 2>&1)
  case $replayed in
    "replay matches: "*) echo "$name: $replayed" ;;
    *) fail "the trace does not replay: $replayed" ;;
  esac
done
for ((i = 0; i < ${#explained[@]}; i += 2)); do
  if said=$(python3 "${explained[i]}" "${explained[i+1]}" 2>&1); then
    echo "$name: $said"
  else
    fail "$said"
  fi
done
if [ "$failed" = 1 ]; then
  echo "--- output of lormix $*"
  tail -25 "$out.all"
  echo "--- result"
  cat "$out.result" 2>/dev/null
  exit 1
fi
echo "$name: exit $rc as expected; $(grep -c . "$out.result" 2>/dev/null || echo 0) result lines checked"
