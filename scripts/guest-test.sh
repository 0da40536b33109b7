#!/usr/bin/env bash
# Installs the package archive on minimal Debian guests as a new user would,
# then boots each guest's start-up the way its init system would, and checks
# that the page is served after the install and after the boot. Every
# scenario runs in private mount, network, pid and uts namespaces over an
# overlay of a cached guest tree (scripts/guest-tree.sh); nothing of this
# machine is changed.
#   guest-test.sh ARCHIVE [SCENARIO...]
# Releases: $TESS_GUEST_RELEASES (default: bookworm bullseye trixie).
# A scenario that runs longer than $TESS_GUEST_SCENARIO_LIMIT seconds (600),
# or than its own SCENARIO_LIMIT=N line says, fails, its namespaces killed.
# Each tree is held under a shared lock while its scenarios run (see
# guest-tree.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

archive=$(realpath "${1:?usage: guest-test.sh ARCHIVE [SCENARIO...]}")
shift
read -r -a releases <<<"${TESS_GUEST_RELEASES:-bookworm bullseye trixie}"
if [ $# -gt 0 ]; then scenarios=("$@"); else scenarios=(tests/guest/*.scenario); fi

scenario_limit=${TESS_GUEST_SCENARIO_LIMIT:-600}
lock_wait=${TESS_GUEST_LOCK_WAIT:-1800}

scratch=$(mktemp -d /var/tmp/tess-guests.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# A scenario with the line TREE_KIND=sysv runs on the guest whose init is
# sysvinit's (the tree RELEASE-sysv).
tree_suffix() { if grep -qx 'TREE_KIND=sysv' "$1"; then echo -sysv; fi; }
suffixes=("")
if grep -qx 'TREE_KIND=sysv' "${scenarios[@]}"; then suffixes+=(-sysv); fi

# The trees that the cache lacks are made side by side: most of the time
# goes to fetching packages.
pids=()
for release in "${releases[@]}"; do
  for suffix in "${suffixes[@]}"; do
    scripts/guest-tree.sh "$release$suffix" >/dev/null &
    pids+=($!)
  done
done
for pid in "${pids[@]}"; do wait "$pid"; done

# The machine's own namespaces, taken before any unshare: the runner refuses
# to run in any of them.
host_namespaces=$(for kind in mnt net uts pid; do readlink "/proc/self/ns/$kind"; done | tr '\n' ' ')

failed=()
matrix=$scratch/matrix
printf '%-9s %-26s %-6s %-7s %-7s %-9s %-7s %-7s %-7s %-7s %s\n' \
  release scenario status install boot listen_ms boot_ms nspawn real_ms verdict listener_after >"$matrix"
for release in "${releases[@]}"; do
  tree=$(scripts/guest-tree.sh "$release")
  tree_locks=()
  for suffix in "${suffixes[@]}"; do
    exec {tree_lock}>>"$(dirname "$tree")/.$(basename "$tree")$suffix.lock"
    tree_locks+=("$tree_lock")
    if ! flock -s -w "$lock_wait" "$tree_lock"; then
      echo "[Error] the $release$suffix guest tree is being made or removed for more than ${lock_wait}s"
      exit 1
    fi
  done
  for scenario in "${scenarios[@]}"; do
    name=$(basename "$scenario" .scenario)
    # The crash table judges the installer's own calls on this machine's
    # kernel: the release around it changes nothing of them, and its
    # hundreds of cases take long.
    if [ "$release" != "${releases[0]}" ] && grep -qx 'FIRST_RELEASE_ONLY=yes' "$scenario"; then continue; fi
    work=$scratch/$release-$name
    mkdir -p "$work"
    # A scenario may need longer (the crash table: hundreds of guests).
    limit=$(sed -n 's/^SCENARIO_LIMIT=\([0-9]*\)$/\1/p' "$scenario")
    # --kill-child: when timeout kills unshare, the namespace's first process
    # and with it every process of the guest goes too.
    if (
      for tree_lock in "${tree_locks[@]}"; do exec {tree_lock}>&-; done
      exec timeout --kill-after=10 "${limit:-$scenario_limit}" \
        env TESS_HOST_NAMESPACES="$host_namespaces" \
        unshare --mount --net --pid --uts --kill-child --propagation private \
        scripts/lib/guest-run.sh "$tree$(tree_suffix "$scenario")" "$archive" "$(realpath "$scenario")" "$work" \
        >"$work/run.log" 2>&1
    ); then
      verdict=pass
    else
      case $? in 124 | 137) echo "FAIL: no end within ${limit:-$scenario_limit}s" >>"$work/run.log" ;; esac
      verdict=FAIL
      failed+=("$release/$name")
      echo "=== $release/$name failed"
      tail -n 20 "$work/run.log"
      for log in "$work"/logs/*; do [ -f "$log" ] && { echo "--- $(basename "$log")"; tail -n 15 "$log"; }; done
    fi
    # status=N install=W boot=W boot_ms=N real=W real_ms=N listen_ms=N waits=W, as the scenario
    # found them; waits: what the listener's boot entry is ordered after, of the network and the swap.
    read -r status install boot ms real real_ms listen waits < <(sed 's/[a-z_]*=//g' "$work/result" 2>/dev/null ||
                                                                   echo "- - - - - - - -")
    printf '%-9s %-26s %-6s %-7s %-7s %-9s %-7s %-7s %-7s %-7s %s\n' \
      "$release" "$name" "$status" "$install" "$boot" "$listen" "$ms" "$real" "$real_ms" "$verdict" "$waits" >>"$matrix"
    if [ -f "$work/summary" ]; then echo "$release: $(cat "$work/summary")" >>"$scratch/summaries"; fi
    rm -rf "$work/upper"
  done
  for tree_lock in "${tree_locks[@]}"; do exec {tree_lock}>&-; done
done
cat "$matrix"
if [ -f "$scratch/summaries" ]; then cat "$scratch/summaries"; fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "[Error] guest scenarios failed: ${failed[*]}"
  exit 1
fi
echo "Every guest scenario passed."
