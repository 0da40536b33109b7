#!/usr/bin/env bash
# Installs the package archive on minimal Debian guests as a new user would,
# then boots each guest's start-up the way its init system would, and checks
# that the page is served after the install and after the boot. Every
# scenario runs in private mount, network, pid and uts namespaces over an
# overlay of a cached guest tree (scripts/guest-tree.sh); nothing of this
# machine is changed.
#   guest-test.sh ARCHIVE [SCENARIO...]
#   guest-test.sh --trees     only makes the trees that the cache lacks
# Releases: $TESS_GUEST_RELEASES (default: bookworm bullseye trixie).
# A scenario that runs longer than $TESS_GUEST_SCENARIO_LIMIT seconds (600),
# or than its own SCENARIO_LIMIT=N line says, fails, its namespaces killed.
# Every tree is held under a shared lock while the scenarios run (see
# guest-tree.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

trees_only=
if [ "${1:-}" = --trees ]; then
  trees_only=yes
else
  archive=$(realpath "${1:?usage: guest-test.sh ARCHIVE [SCENARIO...] | --trees}")
fi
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
[ -z "$trees_only" ] || exit 0

# The machine's own namespaces, taken before any unshare: the runner refuses
# to run in any of them.
host_namespaces=$(for kind in mnt net uts pid; do readlink "/proc/self/ns/$kind"; done | tr '\n' ' ')

# Every tree is held under a shared lock from here to the end.
tree_locks=()
for release in "${releases[@]}"; do
  tree=$(scripts/guest-tree.sh "$release")
  for suffix in "${suffixes[@]}"; do
    exec {tree_lock}>>"$(dirname "$tree")/.$(basename "$tree")$suffix.lock"
    tree_locks+=("$tree_lock")
    if ! flock -s -w "$lock_wait" "$tree_lock"; then
      echo "[Error] the $release$suffix guest tree is being made or removed for more than ${lock_wait}s"
      exit 1
    fi
  done
done

# One scenario on one release, in namespaces of its own; its line of the
# matrix goes to $work/line, its failure's report to $work/report.
run_one() { # RELEASE SCENARIO
  local release=$1 scenario=$2 name work limit tree verdict status install boot ms real real_ms listen waits
  name=$(basename "$scenario" .scenario)
  work=$scratch/$release-$name
  tree=$(scripts/guest-tree.sh "$release")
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
    {
      echo "=== $release/$name failed"
      tail -n 20 "$work/run.log"
      for log in "$work"/logs/*; do [ -f "$log" ] && { echo "--- $(basename "$log")"; tail -n 15 "$log"; }; done
    } >"$work/report"
  fi
  # status=N install=W boot=W boot_ms=N real=W real_ms=N listen_ms=N waits=W, as the scenario
  # found them; waits: what the listener's boot entry is ordered after, of the network and the swap.
  read -r status install boot ms real real_ms listen waits < <(sed 's/[a-z_]*=//g' "$work/result" 2>/dev/null ||
                                                                 echo "- - - - - - - -")
  printf '%-9s %-26s %-6s %-7s %-7s %-9s %-7s %-7s %-7s %-7s %s\n' \
    "$release" "$name" "$status" "$install" "$boot" "$listen" "$ms" "$real" "$real_ms" "$verdict" "$waits" >"$work/line"
  rm -rf "$work/upper"
  [ "$verdict" = pass ]
}

# The cases, longest first (the crash table), as many side by side as the
# machine has processors ($TESS_GUEST_JOBS to choose): each guest is a few
# processes that mostly wait on one another.
cases=()
for scenario in "${scenarios[@]}"; do
  grep -q '^SCENARIO_LIMIT=' "$scenario" && cases+=("${releases[0]} $scenario")
done
for release in "${releases[@]}"; do
  for scenario in "${scenarios[@]}"; do
    # The crash table judges the installer's own calls on this machine's
    # kernel: the release around it changes nothing of them, and its
    # hundreds of cases take long.
    if [ "$release" != "${releases[0]}" ] && grep -qx 'FIRST_RELEASE_ONLY=yes' "$scenario"; then continue; fi
    grep -q '^SCENARIO_LIMIT=' "$scenario" && [ "$release" = "${releases[0]}" ] && continue
    cases+=("$release $scenario")
  done
done

jobs_max=${TESS_GUEST_JOBS:-$(nproc)}
declare -A running=()
failed=()
finish_one() {
  local pid status=0 release scenario
  wait -n -p pid "${!running[@]}" || status=$?
  read -r release scenario <<<"${running[$pid]}"
  unset "running[$pid]"
  if [ "$status" -ne 0 ]; then
    failed+=("$release/$(basename "$scenario" .scenario)")
    cat "$scratch/$release-$(basename "$scenario" .scenario)/report" 2>/dev/null ||
      echo "=== $release/$(basename "$scenario" .scenario) failed without a report"
  fi
}
# An interrupted test takes its guests with it: each case's timeout passes
# the signal on, and the namespace's processes end with its unshare.
stop_cases() {
  local pid
  for pid in "${!running[@]}"; do pkill -TERM -P "$pid" timeout; done
  wait
}
trap 'stop_cases; rm -rf "$scratch"' EXIT
for case in "${cases[@]}"; do
  while [ "${#running[@]}" -ge "$jobs_max" ]; do finish_one; done
  run_one $case &
  running[$!]=$case
done
while [ "${#running[@]}" -gt 0 ]; do finish_one; done

printf '%-9s %-26s %-6s %-7s %-7s %-9s %-7s %-7s %-7s %-7s %s\n' \
  release scenario status install boot listen_ms boot_ms nspawn real_ms verdict listener_after
for release in "${releases[@]}"; do
  for scenario in "${scenarios[@]}"; do
    name=$(basename "$scenario" .scenario)
    [ -f "$scratch/$release-$name/line" ] && cat "$scratch/$release-$name/line"
    [ -f "$scratch/$release-$name/summary" ] && echo "$release: $(cat "$scratch/$release-$name/summary")" >>"$scratch/summaries"
  done
done
if [ -f "$scratch/summaries" ]; then cat "$scratch/summaries"; fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "[Error] guest scenarios failed: ${failed[*]}"
  exit 1
fi
echo "Every guest scenario passed."
