# Sourced by the scenarios that kill the guest's listener: whoever keeps it
# (tessguard, run by systemd's unit or where systemd does not run) must have one
# listening again, started by the same keeper. The time it took is a
# figure, not a verdict (the machine may be loaded); KEPT_WAIT_MS only
# bounds a keeper that never starts it.
KEPT_WAIT_MS=30000

# The keepers of ours that run, seen by their command lines, one pid a line.
keeper_pids() {
  grep -la 'tesskit/run/tess[g]uard' /proc/[0-9]*/cmdline 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/cmdline$|\1|p'
}
keeper_runs() { [ -n "$(keeper_pids)" ]; }

# Kills the listener, waits for another one to serve and be the only one,
# started by the keeper of the one killed; the milliseconds that took are
# added to KEPT_MS.
KEPT_MS=
back_after_kill() { # WHEN
  local old new started keeper
  old=$(listener_pids)
  [ "$(echo "$old" | wc -w)" = 1 ] || fail "$1: listeners before the kill: [$old], wanted one"
  keeper=$(listener_parent)
  started=$(now_ms)
  kill -KILL "$old"
  while :; do
    new=$(listener_pids)
    if [ -n "$new" ] && [ "$new" != "$old" ] && serves 100; then break; fi
    [ $(($(now_ms) - started)) -lt "$KEPT_WAIT_MS" ] || fail "$1: no listener again within ${KEPT_WAIT_MS} ms of a kill"
    sleep 0.05
  done
  KEPT_MS="${KEPT_MS:+$KEPT_MS }$1=$(($(now_ms) - started))"
  [ "$(echo "$new" | wc -w)" = 1 ] || fail "$1: listeners after the kill: [$new], wanted one"
  [ "$(listener_parent)" = "$keeper" ] || fail "$1: the listener was started again by [$(listener_parent)], not by its keeper [$keeper]"
}

# The command line of the listener's parent: who started it.
listener_parent() {
  local pid
  pid=$(listener_pid)
  [ -n "$pid" ] || return 0
  tr '\0' ' ' <"/proc/$(awk '{print $4}' "/proc/$pid/stat")/cmdline"
}
