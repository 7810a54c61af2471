# shellcheck shell=bash
# Sourced by the scripts that set up, build and package: each step prints one line,
# and its full output goes to a log file whose path the script prints first. A step
# that fails shows its output (all of it under CI, else the end) and the log's path.
# Before sourcing, set STEPS_NAME (the script's name) and STEPS_LOG (the log file).

mkdir -p "$(dirname "$STEPS_LOG")"
: >"$STEPS_LOG"
echo "$STEPS_NAME: full output in $STEPS_LOG"

# step TITLE COMMAND [ARGS...]: runs the command with its output in the log.
step() {
  local title="$1" rc=0
  shift
  printf '%s: %s ... ' "$STEPS_NAME" "$title"
  { echo "=== $title: $*"; } >>"$STEPS_LOG"
  "$@" >>"$STEPS_LOG" 2>&1 || rc=$?
  if ((rc == 0)); then
    echo "done"
    return 0
  fi
  echo "failed (exit status $rc)"
  if [[ -n "${CI:-}" ]]; then
    cat "$STEPS_LOG" >&2
  else
    tail -n 60 "$STEPS_LOG" >&2
  fi
  echo "$STEPS_NAME: $title failed; full output in $STEPS_LOG" >&2
  return "$rc"
}
