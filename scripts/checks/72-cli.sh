#!/usr/bin/env bash
# The command line end to end on Linux: lormix-sim (the front end on the
# simulated adapter and devices, real clock) run as an operator or a script
# runs it, each case checked for its exit code, its output and the simulated
# devices' state afterwards (LORMIX_SIM_RESULT); Ctrl+C mid-image, in the
# adapter wait and at the question. Then the .deb: built with CPack, its files
# and control fields checked, and Debian's lintian must find no error and no
# warning in it. The cases run side by side: they mostly wait on the real
# clock. Outputs land in build/cli-e2e/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/stage-common.sh
jobs=$(nproc)

cmake --preset native >/dev/null
# lormix exists when the libftdi1 binding is built (libftdi1-dev found).
# grep reads the whole list: with -q it would stop at the first match, and
# under pipefail ninja's broken pipe would read as "not built".
if ! ninja -C build/native -t targets all | grep '^lormix:' >/dev/null; then
  echo "lormix is not built: libftdi1-dev (and pkgconf) missing? see scripts/install-deps.sh"
  exit 1
fi
cmake --build --preset native -j "$jobs" --target lormix lormix-sim lormix-replay lormix_man lormix_deb_doc

bin=$PWD/build/native
case_folder "$PWD/build/cli-e2e"

# run CASE ARGS...: lormix-sim in the background, stdin from $STDIN or
# /dev/null, the simulated devices' state in $out/CASE.result.
run() {
  run_case "$1" 300 env LORMIX_SIM_RESULT="$out/$1.result" "$bin/lormix-sim" "${@:2}"
}

# interrupt CASE WHEN_TEXT COUNT ARGS...: starts lormix-sim, sends SIGINT once
# its output holds WHEN_TEXT COUNT times. Standard input is a pipe that stays
# open: the question waits for the operator, after $ANSWERS if set.
interrupt() {
  mkfifo "$out/$1.stdin"
  STDIN=$out/$1.stdin signal_case "$1" INT "$2" "$3" env LORMIX_SIM_RESULT="$out/$1.result" "$bin/lormix-sim" "${@:4}"
}

start=$SECONDS
run once-replace --simulate replace --once
run once-bridge --simulate bridge update --once
run once-slow-boot --simulate slow-boot update --once
run once-slow-boot-bridge --simulate slow-boot-bridge update --once
run once-up-to-date --simulate up-to-date update --once
run once-no-image --simulate no-image update --once
run once-no-adapter --simulate no-adapter update --once
# A USB stack that cannot be asked for a moment (a run started beside many
# others): the run asks again, says so, and goes on.
LORMIX_SIM_LIST_BUSY_MS=1500 run once-list-busy --simulate up-to-date update --once
# An --adapter that is not there: --once ends at once (exit 2) whether other
# adapters are there or none; without --once the run waits for it.
run once-wrong-serial --simulate replace update --once --adapter NOSUCH
run once-serial-no-adapter --simulate no-adapter update --once --adapter NOSUCH
run once-right-serial --simulate up-to-date update --once --adapter LMX00001
# A simulated adapter of another serial number (a station of its own beside
# others); one that is no serial number is refused before the run.
LORMIX_SIM_SERIAL=LMX00042 run own-serial --simulate up-to-date update --once --adapter LMX00042 --record "$out/own-serial.jsonl"
LORMIX_SIM_SERIAL=$'LMX\e[2J' run bad-serial --simulate up-to-date update --once
# The verify step after the final frame, each kind with its record.
for kind in replace answer-lost false-ack unplugged-at-commit; do
  run "verify-$kind" --simulate "$kind" update --once --record "$out/verify-$kind.jsonl"
done
# Two devices one after the other, the operator answering y, then n.
printf 'y\nn\n' >"$out/two-devices.answers"
STDIN=$out/two-devices.answers run two-devices --simulate replace update
# On a terminal (script(1) gives it one) the progress is a bar redrawn in place.
(
  rc=0
  LORMIX_SIM_RESULT="$out/terminal.result" timeout 300 script -qfec "$bin/lormix-sim --simulate replace update --once" \
    "$out/terminal.out" </dev/null >/dev/null 2>&1 || rc=$?
  echo "$rc" >"$out/terminal.rc"
) &
interrupt stop-mid-image "( 30%)" 1 --simulate replace update --once
interrupt stop-adapter-wait "Insert USB adapter please." 1 --simulate no-adapter update
interrupt wait-for-serial "Insert USB adapter please." 1 --simulate replace update --adapter NOSUCH
interrupt stop-at-question "Update another device? [y/N]" 1 --simulate replace update
# After a Yes, the search for the next device: the first one's commit is
# history, the next one is untouched.
ANSWERS=$'y\n' interrupt stop-next-search "Device searching..." 2 --simulate replace update
wait
echo "simulated runs: $((SECONDS - start)) s"

# One device to success: the log's lines, plain progress every ten, the
# device committed, the adapter closed with its reset line released.
expect_rc once-replace 0
for text in "USB adapter o.k." "Device detected." "TQ410_EN ver. 01.20" "Programming, please wait (  0%)" \
  "Programming, please wait ( 50%)" "Programming, please wait (100%)" "update done"; do
  expect_in once-replace out "$text"
done
expect_not_in once-replace out "( 51%)"
expect_in once-replace result "device 1 TQ410_EN codeH=0A21 codeB=0235 codeS=013F commits=1"
expect_in once-replace result "device 2 TQ410_EN codeH=0A21 codeB=0235 codeS=0100 commits=0"
expect_in once-replace result "adapter open=no reset-line=released"

expect_rc terminal 0
expect_in terminal out "$(printf '\rProgramming, please wait [###############...............]  50%%')"
expect_in terminal out "$(printf '\rProgramming, please wait [##############################] 100%%\r\n')"
expect_not_in terminal out "Programming, please wait ( 50%)"

# Through a bridge, and units still booting when the direct path's first
# get-info comes, on an echoing line: updated, direct and through the bridge.
for name in once-bridge once-slow-boot once-slow-boot-bridge; do
  expect_rc "$name" 0
  expect_in "$name" result "device 1 TQ410_EN codeH=0A21 codeB=0235 codeS=013F commits=1"
done
for name in once-bridge once-slow-boot-bridge; do
  expect_in "$name" out "Bridge mode activated"
  expect_in "$name" result "device 2 TQ410_CZ codeH=0A22 codeB=0235 codeS=013F commits=1"
done

expect_rc once-no-image 4
expect_in once-no-image out "Error: No update data found"
expect_in once-no-image result "commits=0"

expect_rc once-up-to-date 3
expect_in once-up-to-date out "Device is up to date"
expect_in once-up-to-date result "commits=0"
expect_in once-up-to-date result "adapter open=no reset-line=released"

expect_rc once-list-busy 3
expect_in once-list-busy err "the adapters cannot be listed just now; asking again for up to 3 s"
expect_in once-list-busy err "the adapters were listed after"
expect_in once-list-busy out "Device is up to date"

expect_rc once-no-adapter 6
expect_in once-no-adapter err "no adapter could be opened within 5 s"

expect_rc once-wrong-serial 2
expect_in once-wrong-serial err "no adapter with serial number NOSUCH (present: LMX00001): plug it in or pick one from lormix list"
[ ! -s "$out/once-wrong-serial.out" ] || fail once-wrong-serial "printed a log"
expect_rc once-serial-no-adapter 2
expect_in once-serial-no-adapter err "no adapter with serial number NOSUCH (present: none): plug it in or pick one from lormix list"
[ "$(wc -l <"$out/once-serial-no-adapter.err")" = 1 ] || fail once-serial-no-adapter "stderr is not one line"
expect_rc wait-for-serial 7
expect_in wait-for-serial err "no adapter with serial number NOSUCH yet (present: LMX00001); waiting for it"
expect_in wait-for-serial result "commits=0"

expect_rc once-right-serial 3
expect_rc own-serial 3
expect_in own-serial jsonl '"adapter":"LMX00042"'
expect_rc bad-serial 2
expect_in bad-serial err "lormix: LORMIX_SIM_SERIAL is not a serial number: give 1 to 15 letters and digits"
[ "$(wc -l <"$out/bad-serial.err")" = 1 ] && [ ! -s "$out/bad-serial.out" ] || fail bad-serial "more than the one line"

# verify-CASE RC STATE VERIFY AFTER_S RESULT: the exit code, and the one
# record's device state, verdict, level read after the commit (null: none) and
# result.
verify_case() {
  local name=verify-$1
  expect_rc "$name" "$2"
  python3 - "$out/$name.jsonl" "$3" "$4" "$5" "$6" <<'PY' || fail "$name" "record: $(cat "$out/$name.jsonl" 2>/dev/null)"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert len(lines) == 1, lines
r = json.loads(lines[0])
d = r["devices"][0]
after = d["after"]["s"] if d["after"] else "null"
got = (r["v"], d["state"], d["verify"], after, str(r["result"]))
assert got == (2, sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]), got
PY
}
verify_case replace 0 committed verified 013F 0
expect_in verify-replace out "Verified o.k."
# No R6 came back, yet the device runs the new level: a success.
verify_case answer-lost 0 committed verified 013F 0
expect_in verify-answer-lost result "commits=1"
# R6, but the old level when asked: its own exit code, never a success.
verify_case false-ack 9 not-taken not-taken 0100 205
expect_in verify-false-ack out "Error: the device did not take the new firmware"
expect_in verify-false-ack out "the device did not take the new firmware: it answered the final frame"
expect_in verify-false-ack result "commits=0"
# R6, then gone before it could be asked: a success marked not verified,
# recorded as no more than it said ("acknowledged").
verify_case unplugged-at-commit 0 acknowledged not-verified null 0
expect_in verify-unplugged-at-commit out "Not verified: no answer after the final frame"
expect_in verify-unplugged-at-commit out "update done, NOT verified"
expect_in verify-unplugged-at-commit result "commits=1"

expect_rc two-devices 0
[ "$(grep -c "took firmware level 013F" "$out/two-devices.err")" = 2 ] || fail two-devices "not two commits"
[ "$(grep -cF "Update another device? [y/N]" "$out/two-devices.out")" = 2 ] || fail two-devices "not asked twice"
expect_in two-devices out "2 device(s) updated"
expect_in two-devices result "device 2 TQ410_EN codeH=0A21 codeB=0235 codeS=013F commits=1"

# Each stop: exit code 7; where an adapter was open, it is closed with its
# reset line released.
for name in stop-mid-image stop-adapter-wait stop-next-search stop-at-question; do
  expect_rc "$name" 7
done
for name in stop-mid-image stop-next-search stop-at-question; do
  expect_in "$name" result "adapter open=no reset-line=released"
done
expect_in stop-mid-image err "the device (00012:00345) was NOT committed and still runs its old firmware"
expect_in stop-mid-image result "device 1 TQ410_EN codeH=0A21 codeB=0235 codeS=0100 commits=0"
expect_not_in stop-mid-image out "(100%)"
expect_in stop-adapter-wait err "no device was being updated"
expect_in stop-next-search err "no device was being updated"
expect_in stop-next-search err "1 device(s) updated in this run"
expect_in stop-next-search result "device 2 TQ410_EN codeH=0A21 codeB=0235 codeS=0100 commits=0"
expect_in stop-at-question err "the device was committed"

# --- command-line errors: one line on stderr, usage code, nothing run ----------
usage_case() {
  local name=$1 want=$2
  shift 2
  rc=0
  "$bin/lormix-sim" "$@" >"$out/$name.out" 2>"$out/$name.err" </dev/null || rc=$?
  echo "$rc" >"$out/$name.rc"
  expect_rc "$name" 2
  [ "$(wc -l <"$out/$name.err")" = 1 ] || fail "$name" "stderr is not one line"
  expect_in "$name" err "$want"
}
usage_case usage-option "unknown option --bogus: see lormix --help" update --bogus
usage_case usage-scenario "unknown scenario \"nosuch\": use one of replace" update --simulate nosuch
usage_case usage-command "unknown command \"flash\": use lormix list, lormix update, lormix report or lormix forward" flash

"$bin/lormix-sim" --help >"$out/help.out"
for text in "--adapter SERIAL" "--simulate SCENARIO" "    7  interrupted" "    6  no adapter" "pulled-out"; do
  expect_in help out "$text"
done

# --- the hardware build hands --simulate to lormix-sim -------------------------
rc=0
"$bin/lormix" --simulate up-to-date update --once >"$out/exec.out" 2>&1 || rc=$?
[ "$rc" = 3 ] || fail exec "lormix --simulate up-to-date --once: exit code $rc, expected 3"
grep -qF "Device is up to date" "$out/exec.out" || fail exec "lormix --simulate: no log"

# --- the .deb --------------------------------------------------------------------
rm -f build/native/lormix_*.deb
(cd build/native && cpack -G DEB >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail deb "cpack failed"; }
deb=$(ls build/native/lormix_*.deb 2>/dev/null | head -n 1)
if [ -n "$deb" ]; then
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$out/deb.files"
  dpkg-deb -I "$deb" >"$out/deb.info"
  want_files=(/usr/bin/lormix /usr/bin/lormix-replay /usr/libexec/lormix/lormix-sim
    /usr/lib/udev/rules.d/60-lormix-ft232r.rules /usr/lib/systemd/system/lormix-forward@.service
    /usr/share/man/man1/lormix.1.gz /usr/share/man/man1/lormix-replay.1.gz
    /usr/share/doc/lormix/changelog.gz /usr/share/doc/lormix/copyright)
  for f in "${want_files[@]}"; do
    grep -qx -- "$f" "$out/deb.files" || fail deb "the .deb lacks $f"
  done
  # Nothing else but folders: a stray install rule would show here.
  extra=$(grep -v '/$' "$out/deb.files" | grep -vxF -f <(printf '%s\n' "${want_files[@]}") || true)
  [ -z "$extra" ] || fail deb "the .deb also holds: $extra"
  expect_in deb info "Package: lormix"
  expect_in deb info "Version: $(sed -n 's/^project(LORMIX VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
  expect_in deb info "postinst"
  expect_in deb info "libftdi1-2"
  # The rule and the man page as installed.
  mkdir -p "$out/deb"
  dpkg-deb -x "$deb" "$out/deb"
  rule=$out/deb/usr/lib/udev/rules.d/60-lormix-ft232r.rules
  for text in 'ATTR{idVendor}=="0403"' 'ATTR{idProduct}=="6001"' 'GROUP="plugdev"' 'MODE="0660"'; do
    grep -qF -- "$text" "$rule" || fail deb "the udev rule lacks $text"
  done
  zcat "$out/deb/usr/share/man/man1/lormix.1.gz" | grep -q '^\.SH EXIT STATUS' || fail deb "the man page lacks its exit codes"
  # The packaged simulator build runs.
  "$out/deb/usr/libexec/lormix/lormix-sim" --version | grep -q "^Firmware release" || fail deb "the packaged lormix-sim does not run"
  "$out/deb/usr/bin/lormix-replay" --help | grep -q "^usage: lormix-replay" || fail deb "the packaged lormix-replay does not run"
  # The changelog's entry is this version's.
  zcat "$out/deb/usr/share/doc/lormix/changelog.gz" | head -n 1 | grep -q "^lormix ($(sed -n 's/^project(LORMIX VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)) " ||
    fail deb "the changelog's first entry is not this version's"
  # Debian's own checks: no error, no warning.
  if lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$out/lintian.log" 2>&1; then
    echo "lintian: $(grep -c . "$out/lintian.log") line(s) of notes, no error or warning"
  else
    cat "$out/lintian.log"
    fail deb "lintian reports errors or warnings"
  fi
  echo "$(basename "$deb"): $(grep -vc '/$' "$out/deb.files") files; $(grep '^ Depends:' "$out/deb.info")"
else
  fail deb "no .deb built"
fi

stage_end "command line" result
