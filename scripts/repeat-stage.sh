#!/usr/bin/env bash
# For a developer (not run by CI): runs test stages again and again, each
# stage N times in a row, and stops at the first run that fails, so that a
# failure that comes one run in ten shows up here instead of on a fresh
# machine.
#   scripts/repeat-stage.sh [--times N] [--hog] STAGE...
# STAGE: a stage's number (78) or its script. --hog runs each run beside one
# busy loop per core (tests/usb/cpu_hog.sh), at the stage's own priority.
# Each run's output goes to build/repeat/STAGE-RUN.log; at the end, or at
# the first failure, one line per stage: runs passed, and the wall time of a
# run (least, median, most), with the machine's load average before and
# after. Exit code: 0 when every run passed, else 1 (the failed run's log
# tail is shown).
set -uo pipefail
cd "$(dirname "$0")/.."
times=20
hog=()
stages=()
while (($#)); do
  case $1 in
    --times) times=$2; shift 2 ;;
    --hog) hog=(bash tests/usb/cpu_hog.sh); shift ;;
    -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) stages+=("$1"); shift ;;
  esac
done
if ((${#stages[@]} == 0)) || ! [[ $times =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/repeat-stage.sh [--times N] [--hog] STAGE..." >&2
  exit 2
fi
logs=build/repeat
mkdir -p "$logs"

# figures NAME PASSED SECONDS...: the stage's summary line.
figures() {
  local name=$1 passed=$2
  shift 2
  local sorted
  sorted=$(printf '%s\n' "$@" | sort -n)
  printf '%s: %d of %d run(s) passed%s; seconds per run: least %s, median %s, most %s; load %s -> %s\n' \
    "$name" "$passed" "$times" "${hog:+ beside the CPU hog}" "$(head -1 <<<"$sorted")" \
    "$(sed -n "$((($# + 1) / 2))p" <<<"$sorted")" "$(tail -1 <<<"$sorted")" "$load_before" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

status=0
for stage in "${stages[@]}"; do
  script=$stage
  [ -f "$script" ] || script=$(ls scripts/checks/"$stage"-*.sh 2>/dev/null | head -1)
  if [ ! -f "$script" ]; then
    echo "no stage $stage in scripts/checks/" >&2
    exit 2
  fi
  name=$(basename "$script" .sh)
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  seconds=()
  passed=0
  for run in $(seq "$times"); do
    log=$logs/$name-$run.log
    t0=$(date +%s)
    if "${hog[@]}" bash "$script" >"$log" 2>&1; then
      seconds+=($(($(date +%s) - t0)))
      passed=$((passed + 1))
      echo "$name run $run: passed in ${seconds[-1]} s"
    else
      seconds+=($(($(date +%s) - t0)))
      echo "$name run $run: FAILED after ${seconds[-1]} s; the end of $log:"
      tail -n 40 "$log"
      figures "$name" "$passed" "${seconds[@]}"
      exit 1
    fi
  done
  figures "$name" "$passed" "${seconds[@]}"
done
exit "$status"
