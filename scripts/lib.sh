# What the demo scripts share; sourced, not run.

# step COMMAND...: shows the command, runs it, and shows a failing status.
step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; "$@" || echo "(exit status $?)"; }

# wait_for_line FILE PATTERN: waits up to 5 s for a line matching PATTERN in FILE.
wait_for_line() {
  for _ in $(seq 1 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# stop_pid PID: ends a process this script started (by its pid) and reaps it.
stop_pid() {
  if [ -n "${1:-}" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}
