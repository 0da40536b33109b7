# Sourced by the scenarios that judge what the listener keeps once it
# serves, and what a program it starts may do. The probe (tests/probe, built
# beside the archive) takes the worker's place with exactly what the
# listener hands to every worker, and tries 13 things a compromised program
# would; each must be refused. What each path showed is in
# $work/privileges.
PROBE=$(dirname "$archive")/vm/tessprobe

# The listener's own bounding set (CAP_SETGID and CAP_SETUID at most) and
# no new privileges, read from /proc.
listener_confined() { # WHEN
  local pid bounding nnp
  pid=$(listener_pid)
  [ -n "$pid" ] || fail "$1: no listener to look at"
  bounding=$(awk '/^CapBnd:/ {print $2}' "/proc/$pid/status")
  nnp=$(awk '/^NoNewPrivs:/ {print $2}' "/proc/$pid/status")
  echo "$1: the listener's bounding set $bounding, no_new_privs $nnp" >>"$work/privileges"
  [ $((16#$bounding & ~16#c0)) = 0 ] || fail "$1: the listener's bounding set is $bounding, more than 00000000000000c0"
  [ "$nnp" = 1 ] || fail "$1: the listener may gain privileges (no_new_privs $nnp)"
}

# Under its unit, the listener's file view (its /proc/PID/mountinfo): the
# root read-only, the logs writable.
listener_files_confined() { # WHEN
  local pid root logs
  pid=$(listener_pid)
  [ -n "$pid" ] || fail "$1: no listener to look at"
  root=$(awk '$5 == "/" {print $6}' "/proc/$pid/mountinfo" | tail -n 1)
  logs=$(awk '$5 ~ /\/run\/run_logs$/ {print $6}' "/proc/$pid/mountinfo" | tail -n 1)
  echo "$1: the listener's / mounted ${root:-?}, its logs ${logs:-?}" >>"$work/privileges"
  case $root in ro,* | ro) ;; *) fail "$1: the listener's / is not read-only: ${root:-no mount}" ;; esac
  case $logs in rw,* | rw) ;; *) fail "$1: the listener's logs are not writable: ${logs:-no mount}" ;; esac
}

# The probe in the worker's place answers the page; then the worker is put
# back and must serve the page again. Each program is renamed into place,
# as an upgrade does, so no running one is changed.
probe_refused() { # WHEN
  local worker=$ROOT/usr/local/tesskit/run/tessworker answer
  [ -x "$PROBE" ] || fail "no $PROBE beside the archive: build the target tessprobe"
  cp -p "$worker" "$work/tessworker.real"
  cp "$PROBE" "$worker.probe" && mv -f "$worker.probe" "$worker"
  answer=$(curl -s -m 15 http://127.0.0.1:8433/ || true)
  cp -p "$work/tessworker.real" "$worker.real" && mv -f "$worker.real" "$worker"
  printf '%s: the probe in the worker'"'"'s place:\n%s\n' "$1" "$answer" >>"$work/privileges"
  grep -qx 'granted 0 of 13' <<<"$answer" ||
    fail "$1: the probe in the worker's place: $(grep -v ': refused' <<<"$answer" | tr '\n' ';')"
  serves || fail "$1: the worker serves no more after the probe"
}
