#!/usr/bin/env bash
# Input that LORMIX did not write, and what it may not do: drive the terminal,
# forge a line, split an adapter, cut a serial number, crash, or cost a record.
#   usb        FT232R adapters emulated with umockdev (tests/usb/) whose serial
#              numbers hold a title-setting and screen-clearing sequence, a
#              newline, 200 characters (USB keeps 126), bytes that are no
#              UTF-8 with quotes, and "--help"; one adapter whose product
#              string is such a sequence. Through list, update --once
#              --adapter, --all --once and the record: every line shown
#              escaped and cut, one line and one worker per adapter, each
#              record naming its adapter's whole serial exactly.
#   tmux       lormix list and the --all display at 80 columns in tmux: the
#              pane's title and the line printed before stay, one line per
#              adapter.
#   report     records whose host, adapter, state and result text hold
#              control sequences, markup and long text, through the text
#              report (escaped), --json (the exact values) and --html in
#              headless Chromium (no script, no handler, no injected element).
#   twice      the same record file given twice, and a copy of it: each record
#              counted once.
#   newline    a record file whose last record lacks only its newline, then
#              an append by lormix: both records kept, whole lines.
#   replay     a trace with hostile lines through lormix-replay: shown escaped.
#   page-full  --html to a full disk: the error named, not "Success".
# Outputs land in build/native/hostile-cases/.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/stage-common.sh
tree=$PWD/build/native

usb_stage_build lormix lormix-sim lormix-replay lormix-usb-emu

emu=$tree/tests/usb/lormix-usb-emu
lormix=$tree/lormix
sim=$tree/lormix-sim
case_folder "$tree/hostile-cases"
start=$SECONDS

# clean CASE FILE...: no control character (but the newline), DEL, C1 or
# invalid UTF-8 in the FILEs: nothing there can drive a terminal.
clean() {
  local name=$1
  shift
  python3 - "$@" <<'PY' || fail "$name" "raw control bytes reach the terminal"
import re, sys
bad = False
for path in sys.argv[1:]:
    data = open(path, "rb").read()
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        print(f"  {path}: not UTF-8 at byte {e.start}")
        bad = True
        continue
    m = re.search("[\x00-\x09\x0b-\x1f\x7f-\x9f]", text)
    if m:
        print(f"  {path}: {m.group()!r} at {m.start()}")
        bad = True
sys.exit(1 if bad else 0)
PY
}

esc=$'LMX\e]0;OWNED\a\e[2J\e[31mRED'
newline=$'LMXB\nLMXFAKE'
long=$(printf 'Q%.0s' $(seq 200))
bytes=$'LMX\xff\xfe"q\'uo'
serials="$esc,$newline,$long,$bytes,--help"
usb126=${long:0:126}

# --- usb ---
timeout 120 "$emu" --adapters 5 --serials "$serials" -- "$lormix" list >"$out/list.out" 2>"$out/list.err" || fail list "exit code $?"
clean list "$out/list.out"
[ "$(wc -l <"$out/list.out")" = 6 ] || fail list "$(wc -l <"$out/list.out") lines for 5 adapters and the heading"
expect_in list out 'LMX\x1b]0;OWNED\x07\x1b[2J\x1b[31mRED '
expect_in list out 'LMXB\x0aLMXFAKE '
expect_in list out "$(printf 'Q%.0s' $(seq 37))... "
rc=0
timeout 120 "$emu" --description $'\e]0;OWNED\a' -- "$lormix" list >"$out/description.out" 2>"$out/description.err" || rc=$?
[ "$rc" = 6 ] || fail description "exit code $rc: an adapter of another product string is not listed"
clean description "$out/description.out"

# update --once --adapter: the whole serial in the record, the exact bytes.
for which in esc long; do
  serial=${!which}
  [ "$which" = long ] && serial=$usb126
  rc=0
  timeout 120 "$emu" --adapters 2 --scenario up-to-date --serials "$serial,OTHER" -- \
    "$lormix" update --once --adapter "$serial" --record "$out/once-$which.jsonl" \
    >"$out/once-$which.out" 2>"$out/once-$which.err" || rc=$?
  [ "$rc" = 3 ] || fail "once-$which" "exit code $rc, expected 3 (up to date)"
  clean "once-$which" "$out/once-$which.out"
  python3 - "$out/once-$which.jsonl" "$serial" <<'PY' || fail "once-$which" "the record does not name the whole serial"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1])]
sys.exit(0 if [r["adapter"] for r in records] == [sys.argv[2]] else 1)
PY
done
rc=0
timeout 120 "$emu" -- "$lormix" update --once --adapter "$esc" >"$out/missing.out" 2>"$out/missing.err" || rc=$?
[ "$rc" = 2 ] || fail missing "exit code $rc, expected 2"
clean missing "$out/missing.out" "$out/missing.err"
expect_in missing err 'no adapter with serial number LMX\x1b]0;OWNED\x07'

# --all --once: one worker per adapter, none for a piece of a serial.
rc=0
timeout 120 "$emu" --adapters 5 --scenario up-to-date --serials "$serials" -- \
  "$lormix" update --all --once --record "$out/all.jsonl" >"$out/all.out" 2>"$out/all.err" || rc=$?
[ "$rc" = 3 ] || fail all "exit code $rc, expected 3 (every device up to date)"
clean all "$out/all.out"
lacks_line() { ! grep -q "$2" "$out/all.out" || fail all "$1"; }
lacks_line "a worker for a piece of a serial" '^LMXFAKE'
lacks_line "a worker restarted" 'restart'
# Bytes past ASCII reach the program as '?' (libusb's string in ASCII).
python3 - "$out/all.jsonl" "$esc" "$newline" "$usb126" "--help" "LMX??\"q'uo" <<'PY' ||
import json, sys
got = sorted(json.loads(line)["adapter"] for line in open(sys.argv[1]))
if got != sorted(sys.argv[2:]):
    print(f"  records: {got}")
    sys.exit(1)
PY
  fail all "the records do not name each adapter whole"

# --- tmux: what an operator's terminal shows ---
if command -v tmux >/dev/null; then
  cat >"$out/tmux.sh" <<EOS
echo LINE-BEFORE
timeout 120 "$emu" --adapters 3 --serials "\$1" -- "$lormix" list 2>"$out/tmux-list.err"
timeout 120 "$emu" --adapters 3 --scenario up-to-date --serials "\$1" -- "$lormix" update --all --once 2>"$out/tmux-all.err"
echo LINE-AFTER
sleep 60
EOS
  session=lormix-hostile-$$
  tmux new-session -d -s "$session" -x 80 -y 40 "bash $out/tmux.sh '$esc,$newline,$long'"
  title=$(tmux display -p -t "$session" '#{pane_title}')
  for _ in $(seq 60); do
    tmux capture-pane -p -t "$session" >"$out/tmux.screen"
    grep -q LINE-AFTER "$out/tmux.screen" && break
    sleep 0.5
  done
  after=$(tmux display -p -t "$session" '#{pane_title}')
  tmux kill-session -t "$session"
  [ "$after" = "$title" ] || fail tmux "the pane's title became \"$after\""
  expect_in tmux screen LINE-BEFORE
  expect_in tmux screen LINE-AFTER
  expect_in tmux screen 'LMX\x1b]0;OWNED\x07\x1b[2J\x1b[31mRED FT232R USB UART'
  expect_in tmux screen 'LMX\x1b]0;OWNED\x07...    exit code 3   ['
  [ "$(grep -c ' FT232R USB UART ' "$out/tmux.screen")" = 3 ] || fail tmux "not one line per adapter in the list"
  [ "$(grep -c '  exit code 3   \[' "$out/tmux.screen")" = 3 ] || fail tmux "not one line per adapter in the table"
  [ "$(grep -c '^LMXFAKE' "$out/tmux.screen")" = 0 ] || fail tmux "a line forged by a serial's newline"
else
  echo "tmux not found: the terminal case is skipped"
fi
echo "usb and terminal: $((SECONDS - start)) s"

# --- report ---
python3 - "$out/hostile.jsonl" <<'PY'
import json, sys
def record(end, host, adapter, state, result, text, id_b):
    return {"v": 1, "start": "2026-12-12T12:00:00.000Z", "end": end, "duration_ms": 1000, "host": host,
            "adapter": adapter, "path": "direct",
            "devices": [{"role": "direct", "before": {"id_a": 7, "id_b": id_b, "h": "0A21", "b": "0235", "s": "0100"},
                         "after": None, "image": None, "no_image": None, "progress": 0, "state": state}],
            "result": result, "result_text": text, "retried_frames": 0}
script = "<script>window.hostileRan=true</script>"
handler = "<img src=x onerror=\"window.hostileRan=true\"><b id=\"injected\">x</b>"
records = [
    record("2026-12-12T12:00:01.000Z", "\u001b]0;OWNED\u0007\u001b[2J" + script, "A\nforged row " + handler,
           "\u001b]0;STATE\u0007", 201, "\u001b[2Jcleared" + "x" * 300 + "</td></tr></table>" + script, 1),
    record("2026-12-12T12:00:02.000Z", "bench\u009b2J\u00ff\u00fe\"'", "\u00c3\u00a4dapter'\"<", "failed", 1,
           "</svg><b id=\"injected-2\">", 2),
]
with open(sys.argv[1], "w") as f:
    for r in records:
        f.write(json.dumps(r, ensure_ascii=True) + "\n")
PY
rc=0
timeout 120 "$sim" report "$out/hostile.jsonl" --html "$out/hostile.html" >"$out/report.out" 2>"$out/report.err" || rc=$?
[ "$rc" = 0 ] || fail report "exit code $rc"
clean report "$out/report.out" "$out/report.err"
expect_in report out '\x1b]0;OWNED\x07'
timeout 120 "$sim" report "$out/hostile.jsonl" --json >"$out/report.json" 2>/dev/null || fail report "--json failed"
python3 - "$out/report.json" <<'PY' || fail report "--json does not keep the exact values"
import json, sys
s = json.load(open(sys.argv[1]))
hosts = {h["host"] for h in s["hosts"]}
texts = {r["result_text"] for r in s["redo"]}
ok = "\u001b]0;OWNED\u0007\u001b[2J<script>window.hostileRan=true</script>" in hosts
ok = ok and any(t.startswith("\u001b[2Jcleared" + "x" * 300) for t in texts)
ok = ok and "\u001b]0;STATE\u0007" in {r["state"] for r in s["redo"]}
ok = ok and "\u00e4dapter'\"<" in {a["adapter"] for a in s["adapters"]}  # the bytes of UTF-8 "ä"
sys.exit(0 if ok else 1)
PY
python3 tests/report/page_check.py "$out/hostile.html" "$out/report.json" >"$out/page.out" 2>&1 ||
  fail report "page check: $(cat "$out/page.out")"

# File names are outside text too: the lines naming them are shown escaped.
rc=0
timeout 120 "$sim" --simulate up-to-date update --once --record "$out/"$'\e]0;OWNED\a/r.jsonl' \
  >"$out/record-name.out" 2>"$out/record-name.err" || rc=$?
[ "$rc" = 8 ] || fail record-name "exit code $rc, expected 8"
clean record-name "$out/record-name.out" "$out/record-name.err"
rc=0
timeout 120 "$sim" report $'\e]0;OWNED\a.jsonl' >"$out/report-name.out" 2>"$out/report-name.err" || rc=$?
[ "$rc" = 8 ] || fail report-name "exit code $rc, expected 8"
clean report-name "$out/report-name.out" "$out/report-name.err"

# --- twice ---
cp "$out/hostile.jsonl" "$out/copy.jsonl"
timeout 120 "$sim" report "$out/hostile.jsonl" "$out/hostile.jsonl" "$out/copy.jsonl" --json >"$out/twice.json" 2>/dev/null ||
  fail twice "--json failed"
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if (s["records"], s["skipped"]["duplicates"], s["units"]["seen"]) == (2, 4, 2) else 1)' \
  "$out/twice.json" || fail twice "records counted more than once: $(head -c 300 "$out/twice.json")"

# --- newline: a whole last record without its newline, then an append ---
head -1 "$out/hostile.jsonl" | tr -d '\n' >"$out/newline.jsonl"
rc=0
timeout 120 "$sim" --simulate up-to-date update --once --record "$out/newline.jsonl" >"$out/newline.out" 2>"$out/newline.err" || rc=$?
[ "$rc" = 3 ] || fail newline "exit code $rc, expected 3: $(tail -1 "$out/newline.err")"
python3 - "$out/newline.jsonl" "$out/hostile.jsonl" <<'PY' || fail newline "the earlier record was not kept whole"
import sys
text = open(sys.argv[1], "rb").read()
first = open(sys.argv[2], "rb").read().split(b"\n")[0]
lines = text.split(b"\n")
sys.exit(0 if text.endswith(b"\n") and len(lines) == 3 and lines[0] == first and b'"result":122' in lines[1] else 1)
PY

# --- replay: hostile lines in a trace ---
timeout 120 "$sim" --simulate up-to-date update --once --trace "$out/replay.trace" >/dev/null 2>&1 || true
{
  cat "$out/replay.trace"
  printf '%s\n' $'0.001 M \e]0;OWNED\a\e[2J mark'
  printf '%s\n' $'\e]0;OWNED\a\e[2J-not-a-time C AdapterClose -> 0'
} >"$out/hostile.trace"
rc=0
"$tree/replay/lormix-replay" --log "$out/hostile.trace" >"$out/replay.out" 2>"$out/replay.err" || rc=$?
[ "$rc" = 2 ] || fail replay "exit code $rc, expected 2 (a line that is no trace line)"
clean replay "$out/replay.out" "$out/replay.err"
expect_in replay err 'bad time "\x1b]0;OWNED\x07\x1b[2J-not-a-time"'

# --- page-full: the page of no records fits the write buffer, so the full
# disk is met at fclose: that error is named ---
if [ -w /dev/full ]; then
  rc=0
  : >"$out/empty.jsonl"
  timeout 120 "$sim" report "$out/empty.jsonl" --html /dev/full >/dev/null 2>"$out/page-full.err" || rc=$?
  [ "$rc" = 8 ] || fail page-full "exit code $rc, expected 8"
  expect_in page-full err "No space left on device"
fi
echo "hostile input: $((SECONDS - start)) s"

stage_end hostile-input
