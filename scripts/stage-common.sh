# Sourced by the stage scripts in scripts/checks/: the checks they share.
# A case NAME leaves its files in $out: NAME.rc (exit code), NAME.out,
# NAME.err and whatever else the stage has it write (NAME.result, ...).
# A failed check is recorded under NAME; stage_end reports them all at once.

failed=()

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

# stage_end LABEL [SUFFIX...]: with failures, shows the tail of each failed
# case's files (.out, .err and the given suffixes) and exits 1; else says
# LABEL passed.
stage_end() {
  local label=$1 name suffix
  shift
  if ((${#failed[@]})); then
    for name in $(printf '%s\n' "${failed[@]}" | sort -u); do
      for suffix in out err "$@"; do
        [ -f "$out/$name.$suffix" ] && { echo "--- tail of $out/$name.$suffix"; tail -n 15 "$out/$name.$suffix"; }
      done
    done
    echo "$label: ${#failed[@]} failure(s): ${failed[*]}"
    exit 1
  fi
  echo "$label: all cases passed"
}
