# Sourced by the scenarios that upgrade or restart a serving guest over and
# over: meanwhile a client asks for the page one request after another (the
# listener hands over one a second), and every request must be answered
# with the whole page: none refused, reset, cut short or timed out.
REPEATS=20

start_client() {
  CLIENT_DIR=$work/client
  rm -rf "$CLIENT_DIR"
  mkdir -p "$CLIENT_DIR"
  : >"$CLIENT_DIR/served"
  : >"$CLIENT_DIR/failed"
  (
    while [ ! -e "$CLIENT_DIR/stop" ]; do
      if curl -s -m 20 -o "$CLIENT_DIR/page" http://127.0.0.1:8433/ && cmp -s "$CLIENT_DIR/page" "$EXPECTED_PAGE"; then
        echo >>"$CLIENT_DIR/served"
      else
        status=$?
        echo "$(date -u +%T.%N): status $status" >>"$CLIENT_DIR/failed"
      fi
    done
  ) &
  CLIENT_PID=$!
}

# Ends the client; fails when a request failed or none was served. An
# upgrade may take less than the listener's second: the client always has a
# request waiting, not one per upgrade.
stop_client() { # WHAT
  local served failed
  touch "$CLIENT_DIR/stop"
  wait "$CLIENT_PID" || true
  served=$(wc -l <"$CLIENT_DIR/served")
  failed=$(wc -l <"$CLIENT_DIR/failed")
  echo "$1: $served requests served, $failed failed" >>"$work/summary"
  [ "$failed" = 0 ] || fail "$1: $failed of $((served + failed)) requests failed: $(head -n 5 "$CLIENT_DIR/failed" | tr '\n' ' ')"
  [ "$served" -gt 0 ] || fail "$1: no request served"
}

# Runs the command in the booted guest REPEATS times, each ending with
# status 0, while the client asks.
repeat_in_booted() { # WHAT COMMAND...
  local what=$1 n status
  shift
  start_client
  for n in $(seq "$REPEATS"); do
    set +e
    in_booted "$@" </dev/null >"$LOGS/repeat.$n" 2>&1
    status=$?
    set -e
    [ "$status" = 0 ] || fail "$what $n: status $status: $(tail -n 5 "$LOGS/repeat.$n")"
  done
  stop_client "$what"
}
