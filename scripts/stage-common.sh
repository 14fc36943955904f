# Sourced by the stage scripts in scripts/checks/: the checks they share.
# A case NAME leaves its files in $out: NAME.rc (exit code), NAME.out,
# NAME.err and whatever else the stage has it write (NAME.result, ...).
# A failed check is recorded under NAME; stage_end reports them all at once.

failed=()

# case_folder DIR: the cases leave their files in DIR, emptied first ($out).
case_folder() {
  out=$1
  rm -rf "$out"
  mkdir -p "$out"
}

# fail NAME MESSAGE
fail() {
  echo "FAIL $1: $2"
  failed+=("$1")
}

# expect_rc NAME CODE: the case exited with CODE.
expect_rc() {
  local rc
  rc=$(cat "$out/$1.rc" 2>/dev/null || echo none)
  [ "$rc" = "$2" ] || fail "$1" "exit code $rc, expected $2"
}

# expect_in NAME FILE TEXT: $out/NAME.FILE holds TEXT (fixed string).
expect_in() {
  grep -qF -- "$3" "$out/$1.$2" 2>/dev/null || fail "$1" "$2 lacks \"$3\""
}

# expect_not_in NAME FILE TEXT: $out/NAME.FILE does not hold TEXT.
expect_not_in() {
  if grep -qF -- "$3" "$out/$1.$2" 2>/dev/null; then fail "$1" "$2 has \"$3\""; fi
}

# run_case NAME SECONDS COMMAND...: COMMAND in the background, ended after
# SECONDS; standard input from $STDIN (default /dev/null). Its output goes to
# $out/NAME.out and .err, its exit code to $out/NAME.rc once it ends: `wait`
# for the cases started, then check them. A case that needs its own set-up
# (a variable, a limit) passes `env VAR=VALUE COMMAND...` or runs its own.
run_case() {
  local name=$1 seconds=$2
  shift 2
  (
    rc=0
    timeout "$seconds" "$@" <"${STDIN:-/dev/null}" >"$out/$name.out" 2>"$out/$name.err" || rc=$?
    echo "$rc" >"$out/$name.rc"
  ) &
}

# signal_case NAME SIGNAL WHEN_TEXT COUNT COMMAND...: COMMAND in the
# background, sent SIGNAL once its output holds WHEN_TEXT COUNT times (or
# when it has ended, or after two minutes); files as run_case. Standard input
# from $STDIN (default /dev/null); when that is a FIFO, it is held open for
# the whole run, holding $ANSWERS first: the command waits for its operator
# instead of seeing the input end.
signal_case() {
  local name=$1 signal=$2 when=$3 count=$4
  shift 4
  (
    if [ -p "${STDIN:-}" ]; then
      exec 3<>"$STDIN"
      printf '%s' "${ANSWERS:-}" >&3
    fi
    "$@" <"${STDIN:-/dev/null}" >"$out/$name.out" 2>"$out/$name.err" &
    pid=$!
    for _ in $(seq 1200); do
      [ "$(grep -cF -- "$when" "$out/$name.out" 2>/dev/null)" -ge "$count" ] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "-$signal" "$pid" 2>/dev/null || true
    rc=0
    { wait "$pid"; } 2>/dev/null || rc=$?
    echo "$rc" >"$out/$name.rc"
  ) &
}

# stage_end LABEL [SUFFIX...]: with failures, shows the tail of each failed
# case's files in $out (.out, .err and the given suffixes; none when the
# stage has no $out) and exits 1; else says LABEL passed.
stage_end() {
  local label=$1 name suffix
  shift
  if ((${#failed[@]})); then
    for name in $(printf '%s\n' "${failed[@]}" | sort -u); do
      for suffix in out err "$@"; do
        [ -n "${out:-}" ] && [ -f "$out/$name.$suffix" ] && { echo "--- tail of $out/$name.$suffix"; tail -n 15 "$out/$name.$suffix"; }
      done
    done
    echo "$label: ${#failed[@]} failure(s): ${failed[*]}"
    exit 1
  fi
  echo "$label: all cases passed"
}

# usb_stage_build TARGET...: builds TARGETs with the emulated-USB tests on (they
# run under umockdev's preload library, so only their own stages build them)
# and switches them off again when the stage ends.
usb_stage_build() {
  trap 'cmake --preset native -DLORMIX_USB_TESTS=OFF >/dev/null' EXIT
  cmake --preset native -DLORMIX_USB_TESTS=ON >/dev/null
  cmake --build --preset native -j "$(nproc)" --target "$@"
}

# campaign_group: prints the background campaign's process group (stage 15
# wrote it) and succeeds while the campaign has not left its result; once it
# has, its number may be another's and must not be signalled.
campaign_group() {
  local dir=build/campaign-million
  [ -f "$dir/pid" ] && [ ! -f "$dir/rc" ] && cat "$dir/pid"
}

# campaign_paused COMMAND...: COMMAND (a function too) with the background
# million-seed campaign of stage 15 stopped, so that what it measures has
# the machine to itself; the campaign goes on afterwards, whatever COMMAND
# returned (stage 99 also lets it go on, should a stage die in between).
campaign_paused() {
  local group="" rc=0
  group=$(campaign_group) || true
  if [ -n "$group" ] && kill -STOP -- "-$group" 2>/dev/null; then
    echo "(the background campaign waits while this is measured)"
  else
    group=""
  fi
  "$@" || rc=$?
  [ -z "$group" ] || kill -CONT -- "-$group" 2>/dev/null || true
  return "$rc"
}
