#!/usr/bin/env bash
# Installs the package archive on minimal Debian guests as a new user would,
# then boots each guest's start-up the way its init system would, and checks
# that the page is served after the install and after the boot. Every
# scenario runs in private mount, network, pid and uts namespaces over an
# overlay of a cached guest tree (scripts/guest-tree.sh); nothing of this
# machine is changed.
#   guest-test.sh ARCHIVE [SCENARIO...]
# Releases: $TESS_GUEST_RELEASES (default: bookworm bullseye trixie).
set -euo pipefail
cd "$(dirname "$0")/.."

archive=$(realpath "${1:?usage: guest-test.sh ARCHIVE [SCENARIO...]}")
shift
read -r -a releases <<<"${TESS_GUEST_RELEASES:-bookworm bullseye trixie}"
if [ $# -gt 0 ]; then scenarios=("$@"); else scenarios=(tests/guest/*.scenario); fi

scratch=$(mktemp -d /var/tmp/tess-guests.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The trees that the cache lacks are made side by side: most of the time
# goes to fetching packages.
pids=()
for release in "${releases[@]}"; do
  scripts/guest-tree.sh "$release" >/dev/null &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

failed=()
matrix=$scratch/matrix
printf '%-9s %-24s %-6s %-7s %-7s %-7s %-7s %-7s %s\n' \
  release scenario status install boot boot_ms nspawn real_ms verdict >"$matrix"
for release in "${releases[@]}"; do
  tree=$(scripts/guest-tree.sh "$release")
  for scenario in "${scenarios[@]}"; do
    name=$(basename "$scenario" .scenario)
    work=$scratch/$release-$name
    mkdir -p "$work"
    if unshare --mount --net --pid --uts --fork --propagation private \
         scripts/lib/guest-run.sh "$tree" "$archive" "$(realpath "$scenario")" "$work" >"$work/run.log" 2>&1; then
      verdict=pass
    else
      verdict=FAIL
      failed+=("$release/$name")
      echo "=== $release/$name failed"
      tail -n 20 "$work/run.log"
      for log in "$work"/logs/*; do [ -f "$log" ] && { echo "--- $(basename "$log")"; tail -n 15 "$log"; }; done
    fi
    # status=N install=W boot=W boot_ms=N real=W real_ms=N, as the scenario found them.
    read -r status install boot ms real real_ms < <(sed 's/[a-z_]*=//g' "$work/result" 2>/dev/null || echo "- - - - - -")
    printf '%-9s %-24s %-6s %-7s %-7s %-7s %-7s %-7s %s\n' \
      "$release" "$name" "$status" "$install" "$boot" "$ms" "$real" "$real_ms" "$verdict" >>"$matrix"
    rm -rf "$work/upper"
  done
done
cat "$matrix"
if [ ${#failed[@]} -gt 0 ]; then
  echo "[Error] guest scenarios failed: ${failed[*]}"
  exit 1
fi
echo "Every guest scenario passed."
