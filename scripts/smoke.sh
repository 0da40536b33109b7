#!/usr/bin/env bash
# Builds the package as it ships (Release: fully static programs) and checks
# it: no program needs a shared library, and the staged tessgate serves the
# page through tessworker, on port 8433 of a private network namespace whose
# /usr/local is a private tmpfs.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release
cmake --build --preset release -j"$(nproc)"

stage=build/release/stage
for program in "$stage/tesskit_setup" "$stage/tesskit/run/tessgate" "$stage/tesskit/run/tessworker"; do
  # static-pie: ldd succeeds on it; no interpreter and no library needed.
  if readelf -lW "$program" | grep -q INTERP || readelf -dW "$program" | grep -q NEEDED; then
    echo "[Error] $program needs shared libraries:"; ldd "$program"
    exit 1
  fi
done

page=$(mktemp)
trap 'rm -f "$page"' EXIT
unshare --net --mount sh -c '
  mount -t tmpfs tmpfs /usr/local && ip link set lo up || exit 1
  "$1/tesskit/run/tessgate" >/dev/null 2>&1 &
  for attempt in $(seq 50); do
    curl -sf -o "$2" http://127.0.0.1:8433/ && break
    sleep 0.2
  done
  kill $!
' smoke "$stage" "$page"
if ! cmp -s "$page" "$stage/tesskit/run/web/index.html"; then
  echo "[Error] the staged tessgate did not serve web/index.html"
  exit 1
fi
echo "The shipped package is static and serves its page."
