#!/usr/bin/env bash
# Runs one scenario on one guest tree. Started by guest-test.sh as the first
# process of private mount, network, pid and uts namespaces: the guest is an
# overlay over the cached tree, its network card a veth in this namespace,
# and every process it starts dies with the namespace.
#   guest-run.sh TREE ARCHIVE SCENARIO WORK
# WORK is an empty directory on disk for the overlay's upper layer; what the
# scenario found is written to WORK/result and its logs beside it.
set -euo pipefail

# It mounts over /proc, adds a network card, names the host and ends every
# process it can see when a guest powers off: that is the guest's alone only
# in mount, network, uts and pid namespaces of its own, as their first
# process. The machine's namespaces come from the caller, taken before its
# unshare (TESS_HOST_NAMESPACES, as readlink prints them: "mnt:[N] ...").
shared_namespaces() {
  local kind own shared=()
  [ $$ -eq 1 ] || shared+=("pid (not its first process)")
  for kind in mnt net uts pid; do
    own=$(readlink "/proc/self/ns/$kind")
    if [[ " ${TESS_HOST_NAMESPACES:-} " != *" $kind:["* ]]; then
      shared+=("$kind (the machine's not given)")
    elif [[ " $TESS_HOST_NAMESPACES " == *" $own "* ]]; then
      shared+=("$kind")
    fi
  done
  local IFS=,
  echo "${shared[*]}"
}
not_private=$(shared_namespaces)
if [ -n "$not_private" ]; then
  echo "[Error] guest-run.sh runs only in private mount, network, uts and pid namespaces, started by guest-test.sh; not private here: $not_private" >&2
  exit 2
fi

tree=$1 archive=$2 scenario=$3 work=$4
ROOT=$work/root
LOGS=$work/logs
# The page as the archive holds it: what the installer wrote is no judge.
EXPECTED_PAGE=$work/expected-page
# The environment systemd gives units and rc-local.service; cron's PATH.
BOOT_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
CRON_PATH=/usr/bin:/bin
# The longest wait for a page that is due: a bound for a stalled guest, not a
# verdict on speed (the machine may be loaded by other builds).
SERVE_WAIT_MS=30000

fail() {
  echo "FAIL: $*"
  exit 1
}

expect_eq() { # what got wanted
  [ "$2" = "$3" ] || fail "$1: got [$2], wanted [$3]"
}

in_guest() { chroot "$ROOT" /usr/bin/env -i PATH="$BOOT_PATH" HOME=/root LANG=C "$@"; }

now_ms() {
  local now=${EPOCHREALTIME/./}
  echo $((now / 1000))
}

# The milliseconds from STARTED until port 8433 listens, or "-" when it does
# not within the wait; the moment is also the boot's event MARKS/listening.
# /proc/net/tcp is read with builtins and the pauses are reads that time out,
# so the watch starts no program while the guest boots.
watch_listening() { # STARTED MARKS
  local started=$1 marks=$2 address state pause
  exec {pause}<> <(:)
  while [ $(($(now_ms) - started)) -lt "$SERVE_WAIT_MS" ]; do
    while read -r _ address _ state _; do
      if [ "${address##*:}" = 20F1 ] && [ "$state" = 0A ]; then
        mark "$marks" listening
        echo $(($(now_ms) - started))
        return
      fi
    done </proc/net/tcp
    read -r -t 0.005 -u "$pause" _ || true
  done
  echo -
}

# An event of the boot, with its content, made whole in one rename.
mark() { # MARKS NAME [CONTENT]
  echo "${3:-0}" >"$1/$2.new"
  mv "$1/$2.new" "$1/$2"
}

# Waits until the boot's event MARKS/NAME has come, or at most the given
# milliseconds from STARTED; returns 1 when it did not come.
await_mark() { # MARKS NAME STARTED LIMIT_MS
  local pause
  exec {pause}<> <(:)
  until [ -e "$1/$2" ]; do
    [ $(($(now_ms) - $3)) -lt "$4" ] || return 1
    read -r -t 0.005 -u "$pause" _ || true
  done
}

# A scenario that upgrades from an earlier build sets EARLIER_PAGE, that
# build's page: it is served too, and served_build tells the two apart.
EARLIER_PAGE=

# Whether the tree holds the build's files and no others, each the same
# (the logs, the owner's settings and the workers' ids record aside, and the
# work directories of a fill in place, which the next install removes).
same_files() { # TREE BUILD
  diff -r -q --no-dereference -x run_logs -x webserver.cfg.ini -x tessworker.ids -x '.tesskit-*' "$1/" "$2/" \
    >/dev/null 2>&1
}

# Which build's page the file holds: new, old or other.
page_build() {
  if cmp -s "$1" "$EXPECTED_PAGE"; then
    echo new
  elif [ -n "$EARLIER_PAGE" ] && cmp -s "$1" "$EARLIER_PAGE"; then
    echo old
  else
    echo other
  fi
}

# Which build's page the guest's listener serves (new or old), or "no",
# waiting for one at most the given milliseconds.
served_build() {
  local until=$(($(now_ms) + ${1:-$SERVE_WAIT_MS})) build
  while :; do
    if curl -s -m 1 -o "$work/page" http://127.0.0.1:8433/; then
      build=$(page_build "$work/page")
      if [ "$build" != other ]; then
        echo "$build"
        return
      fi
    fi
    [ "$(now_ms)" -lt "$until" ] || break
    sleep 0.02
  done
  echo no
}

# Whether the guest's listener serves its page, waiting for it at most the
# given milliseconds.
serves() { [ "$(served_build "$@")" != no ]; }

served_word() { if serves "$@"; then echo served; else echo no; fi; }

# Unpacks the archive in /root as a user would (it holds one directory, named
# like the archive) and runs its installer from there; its status is in
# $STATUS, its output in $LOGS/install.N.
INSTALLS=0
PACKAGE_DIR=/root/$(basename "$archive" .tar.gz)
install_package() {
  INSTALLS=$((INSTALLS + 1))
  [ -d "$ROOT$PACKAGE_DIR" ] || tar -xzf "$archive" -C "$ROOT/root"
  set +e
  in_guest TERM=xterm "$PACKAGE_DIR/tesskit_setup" </dev/null >"$LOGS/install.$INSTALLS" 2>&1
  STATUS=$?
  set -e
}

# Every process of the guest ends, as at a power cut.
stop_guest() {
  kill -KILL -1 2>/dev/null || true
  sleep 0.1
  wait 2>/dev/null || true
}

# The guest's listeners, one process id a line. Their program is seen
# through the chroot, or, inside the container's own mount namespace, by its
# path there: under the installation's name or the tree beside it that the
# name leads to.
listener_pids() {
  local pid
  for pid in /proc/[0-9]*; do
    case "$(readlink "$pid/exe" 2>/dev/null)" in
      "$ROOT/usr/local/tesskit"*/run/tessgate* | /usr/local/tesskit*/run/tessgate*) echo "${pid#/proc/}" ;;
    esac
  done
}

# The first of them, or "".
listener_pid() { listener_pids | head -n 1; }

# The simulated boot's network: network.target and network-online.target
# are reached once everything of the boot that does not wait for them is up,
# and port 8433 listens where the listener has a unit of its own, as a DHCP
# lease comes seconds into a real boot, after the local units. The boot's
# own events judge the order, however loaded the machine is: the wait only
# bounds a unit that never comes up. Only what is ordered after the network
# waits for it.
NETWORK_WAIT_MS=30000
NETWORK_TARGETS=(network.target network-online.target)
# What the listener must not wait for at boot.
LISTENER_NEEDS_NOT=("${NETWORK_TARGETS[@]}" tessswap.service)

# A unit's file and then its drop-ins, in the order systemd reads them.
unit_files() { # UNIT
  local dir file dirs=()
  for dir in /etc/systemd/system /run/systemd/system /lib/systemd/system /usr/lib/systemd/system; do
    # Where /lib is /usr/lib, once is enough.
    if [ "$dir" != /lib/systemd/system ] || [ ! -L "$ROOT/lib" ]; then dirs+=("$ROOT$dir"); fi
  done
  for dir in "${dirs[@]}"; do
    if [ -f "$dir/$1" ]; then
      echo "$dir/$1"
      break
    fi
  done
  for dir in "${dirs[@]}"; do
    for file in "$dir/$1.d"/*.conf; do
      if [ -f "$file" ]; then echo "$file"; fi
    done
  done
}

# The words a unit gives a setting, over its file and drop-ins; an empty
# assignment clears those before it, as in systemd.
unit_values() { # UNIT KEY
  local file line words values=()
  while read -r file; do
    while IFS= read -r line; do
      [[ $line == "$2="* ]] || continue
      read -r -a words <<<"${line#*=}"
      if [ ${#words[@]} -eq 0 ]; then values=(); else values+=("${words[@]}"); fi
    done <"$file"
  done < <(unit_files "$1")
  echo "${values[*]}"
}

unit_exec_start() {
  local file line
  while read -r file; do
    line=$(sed -n 's/^ExecStart=[-@+!]*//p' "$file" | head -n 1)
    if [ -n "$line" ]; then echo "$line"; return; fi
  done < <(unit_files "$1")
  # A guest without systemd has no such unit: its /etc/init.d/rc.local runs
  # the file the same way.
  if [ "$1" = rc-local.service ]; then echo /etc/rc.local start; fi
}

# A guest without systemd runs its /etc/init.d/rc.local to the end, as
# rc-local.service (Type=forking) does.
unit_type() {
  local type
  type=$(unit_values "$1" Type)
  type=${type##* }
  if [ -z "$type" ] && [ "$1" = rc-local.service ]; then type=forking; fi
  echo "$type"
}

# What the guest's init starts of ours at boot: the package's enabled units,
# and rc-local.service where rc.local is executable.
boot_units() {
  local link wants=/etc/systemd/system/multi-user.target.wants
  for link in "$ROOT$wants"/tess*.service; do
    if [ -L "$link" ] && in_guest test -e "$wants/${link##*/}"; then echo "${link##*/}"; fi
  done
  if in_guest test -x /etc/rc.local; then echo rc-local.service; fi
}

is_boot_unit() { [[ " ${BOOT_UNITS[*]} " == *" $1 "* ]]; }
is_network_target() { [[ " ${NETWORK_TARGETS[*]} " == *" $1 "* ]]; }
# Whether a unit of this boot waits for the network, directly or not.
waits_for_network() {
  local target
  for target in "${NETWORK_TARGETS[@]}"; do
    [[ " ${UNIT_WAITS[$1]:-} " != *" $target "* ]] || return 0
  done
  return 1
}

# The boot's order, from the units' own After= and Before=: UNIT_AFTER holds
# what each unit waits for directly (units of this boot, the network), and
# UNIT_WAITS everything it waits for, directly or through another unit.
declare -A UNIT_AFTER UNIT_WAITS
plan_boot() {
  local unit other
  mapfile -t BOOT_UNITS < <(boot_units)
  UNIT_AFTER=() UNIT_WAITS=()
  for unit in "${BOOT_UNITS[@]}"; do
    for other in $(unit_values "$unit" After); do
      if is_boot_unit "$other" || is_network_target "$other"; then UNIT_AFTER[$unit]+=" $other"; fi
    done
    for other in $(unit_values "$unit" Before); do
      if is_boot_unit "$other"; then UNIT_AFTER[$other]+=" $unit"; fi
    done
  done
  for unit in "${BOOT_UNITS[@]}"; do collect_waits "$unit"; done
}

collect_waits() { # UNIT [UNITS THAT WAIT FOR IT...]
  local unit=$1 other waits=
  shift
  [[ ! -v UNIT_WAITS[$unit] ]] || return 0
  [[ " $* " != *" $unit "* ]] || fail "the boot's units are ordered in a cycle: $* $unit"
  for other in ${UNIT_AFTER[$unit]:-}; do
    waits+=" $other"
    if is_boot_unit "$other"; then
      collect_waits "$other" "$@" "$unit"
      waits+="${UNIT_WAITS[$other]}"
    fi
  done
  UNIT_WAITS[$unit]=$waits
}

# Starts a unit once everything it is ordered after is up, as systemd would:
# a oneshot or forking unit is up when its program has ended, any other once
# its program is started. MARKS/UNIT holds its status once it is up.
start_unit() { # UNIT MARKS STARTED
  local unit=$1 marks=$2 started=$3 other pause type status=0
  exec {pause}<> <(:)
  for other in ${UNIT_AFTER[$unit]:-}; do
    while [ ! -e "$marks/$other" ]; do read -r -t 0.005 -u "$pause" _ || true; done
  done
  echo "+$(($(now_ms) - started)) ms: $unit starts (after:${UNIT_AFTER[$unit]:- nothing})" >>"$LOGS/boot"
  type=$(unit_type "$unit")
  case $type in
    oneshot | forking) in_guest $(unit_exec_start "$unit") </dev/null >>"$LOGS/boot" 2>&1 || status=$? ;;
    *) in_guest $(unit_exec_start "$unit") </dev/null >>"$LOGS/boot" 2>&1 & ;;
  esac
  mark "$marks" "$unit" "$status"
}

# The network of the simulated boot comes up once every boot unit that does
# not wait for it is up and, where the listener's own unit does not wait for
# it either, the port listens; or NETWORK_WAIT_MS into the boot at the
# latest. MARKS/network records whether the port listened by then.
bring_up_network() { # MARKS STARTED
  local marks=$1 started=$2 unit event events=() target listened=no
  for unit in "${BOOT_UNITS[@]}"; do
    waits_for_network "$unit" || events+=("$unit")
  done
  if [ "$LISTENER_UNIT" = tessgate.service ] && ! waits_for_network "$LISTENER_UNIT"; then events+=(listening); fi
  for event in "${events[@]}"; do
    if ! await_mark "$marks" "$event" "$started" "$NETWORK_WAIT_MS"; then
      echo "+$(($(now_ms) - started)) ms: $event is not up: the network comes up without it" >>"$LOGS/boot"
      break
    fi
  done
  if [ -e "$marks/listening" ]; then listened=yes; fi
  echo "+$(($(now_ms) - started)) ms: the network is up (port 8433 listened before it: $listened)" >>"$LOGS/boot"
  mark "$marks" network "$listened"
  for target in "${NETWORK_TARGETS[@]}"; do mark "$marks" "$target"; done
}

# The unit that starts the listener at boot and what it waits for, of what
# it must not: LISTENER_UNIT and LISTENER_WAITS ("none", or a comma list).
# In rc.local, a swap entry ahead of the listener's counts too.
judge_listener_order() {
  local waits=() other line
  LISTENER_UNIT=-
  if is_boot_unit tessgate.service; then
    LISTENER_UNIT=tessgate.service
  elif is_boot_unit rc-local.service && grep -qE '^[^#]*(tessgate|tessguard)' "$ROOT/etc/rc.local"; then
    LISTENER_UNIT=rc-local.service
  fi
  for other in ${UNIT_WAITS[$LISTENER_UNIT]:-}; do
    if [[ " ${LISTENER_NEEDS_NOT[*]} " == *" $other "* ]] && [[ " ${waits[*]} " != *" $other "* ]]; then
      waits+=("$other")
    fi
  done
  if [ "$LISTENER_UNIT" = rc-local.service ]; then
    while read -r line; do
      case $line in
        '#'*) ;;
        *tessgate* | *tessguard*) break ;;
        *tessswap*) waits+=(rc.local:tessswap) ;;
      esac
    done <"$ROOT/etc/rc.local"
  fi
  LISTENER_WAITS=$(IFS=,; echo "${waits[*]:-none}")
  if [ "$LISTENER_UNIT" = - ]; then LISTENER_WAITS=-; fi
}

# What the guest's init starts of ours at boot (boot_units), each unit once
# what it is ordered after is up, with the environment systemd gives it and
# no terminal, the network coming up after the rest (bring_up_network).
# BOOT_MS is the time from the start to the page served, LISTEN_MS to the
# port listening; BOOT_FAILURES names each oneshot or forking unit that ended
# with a failure. Where the listener has its own unit, it must wait for
# neither the network nor the swap, and its port must listen before the
# network comes up: the events of the boot, not the time, tell the order.
# Where rc.local starts it the order is reported (LISTENER_WAITS), not
# judged: rc-local.service is ordered after network-online.target by Debian.
BOOT_FAILURES=
boot() {
  stop_guest
  umount "$ROOT/run" "$ROOT/tmp"
  mount -t tmpfs -o mode=755 tmpfs "$ROOT/run"
  mount -t tmpfs -o mode=1777 tmpfs "$ROOT/tmp"
  # What systemd makes as it starts, and what rc.local's entries look for;
  # gone again after the boot, as the installs that follow run in a chroot
  # where systemctl reaches no systemd.
  case $(readlink "$ROOT/sbin/init") in */systemd) mkdir -p "$ROOT/run/systemd/system" ;; esac
  plan_boot
  judge_listener_order
  local started unit status watcher network jobs=() marks=$work/boot-marks
  rm -rf "$marks"
  mkdir "$marks"
  started=$(now_ms)
  watch_listening "$started" "$marks" >"$work/listen-ms" &
  watcher=$!
  bring_up_network "$marks" "$started" &
  network=$!
  for unit in "${BOOT_UNITS[@]}"; do
    start_unit "$unit" "$marks" "$started" &
    jobs+=($!)
  done
  BOOT_SERVED=$(served_word)
  BOOT_MS=$(($(now_ms) - started))
  if [ ${#jobs[@]} -gt 0 ]; then wait "${jobs[@]}" || true; fi
  wait "$network" "$watcher" || true
  for unit in "${BOOT_UNITS[@]}"; do
    status=$(cat "$marks/$unit")
    [ "$status" -eq 0 ] || boot_failed "$unit" "$status"
  done
  LISTEN_MS=$(cat "$work/listen-ms")
  rm -rf "$ROOT/run/systemd"
  # Where the listener has its own unit it must be up before the network. A
  # port that never listened is the page's verdict (BOOT_SERVED).
  if [ "$LISTENER_UNIT" = tessgate.service ]; then
    [ "$LISTENER_WAITS" = none ] || fail "tessgate.service is started after $LISTENER_WAITS"
    if [ "$LISTEN_MS" != - ] && [ "$(cat "$marks/network")" != yes ]; then
      fail "port 8433 listened ${LISTEN_MS} ms into the boot, after the network came up (which waited for it at most ${NETWORK_WAIT_MS} ms)"
    fi
  fi
}

boot_failed() {
  echo "$1 failed: $2" >>"$LOGS/boot"
  BOOT_FAILURES="${BOOT_FAILURES:+$BOOT_FAILURES }$1"
}

# A real boot where the scenario asks for one: the guest's own init as the
# init of a container (systemd-nspawn) that shares this namespace's
# network. REAL_MS is the time from the container's start to the page.
REAL_BOOT_WAIT_MS=60000
real_boot() {
  stop_guest
  umount -R "$ROOT/proc" "$ROOT/sys" "$ROOT/run" "$ROOT/tmp" "$ROOT/dev"
  local started init=(--boot)
  # --boot prefers systemd's binary wherever it lies: a guest whose init is
  # sysvinit's may have systemd installed beside it (trixie's cron pulls it
  # in), and boots its own /sbin/init.
  case $(readlink -f "$ROOT/sbin/init") in */systemd) ;; *) init=(/sbin/init) ;; esac
  started=$(now_ms)
  systemd-nspawn --quiet --register=no --keep-unit --directory="$ROOT" "${init[@]}" </dev/null >"$LOGS/nspawn" 2>&1 &
  REAL_SERVED=$(served_word "$REAL_BOOT_WAIT_MS")
  REAL_MS=$(($(now_ms) - started))
}

# The run most scenarios need: install, page served, boot, page served,
# and a real boot where REAL_BOOT says so.
REAL_BOOT=no
run() {
  install_package
  INSTALL_SERVED=$(served_word)
  boot
  if [ "$REAL_BOOT" = yes ]; then real_boot; fi
}

# Scenarios change these, and define prepare and verify where they need to.
IFACE=eth0
EXPECT_STATUS=0
EXPECT_SERVED=served
EXPECT_BOOT_FAILURES=
prepare() { :; }
verify() { :; }

# The guest's root: an overlay of LOWER with its changes in DIR/upper, and
# the file systems a booted guest has. Swap is the whole machine's: inside
# the guest swapon, swapoff and mkswap only record their calls, and
# /proc/swaps shows none.
mount_guest() { # LOWER DIR
  local lower=$1 dir=$2 node tool
  mkdir -p "$dir/upper" "$dir/work" "$dir/root"
  mount -t overlay overlay -o "lowerdir=$lower,upperdir=$dir/upper,workdir=$dir/work" "$dir/root"
  ROOT=$dir/root
  mount -t proc proc "$ROOT/proc"
  mount --bind "$work/no-swaps" "$ROOT/proc/swaps"
  mount -t sysfs sysfs "$ROOT/sys"
  mount -t tmpfs -o mode=755 tmpfs "$ROOT/run"
  mount -t tmpfs -o mode=1777 tmpfs "$ROOT/tmp"
  mount -t tmpfs -o mode=755 tmpfs "$ROOT/dev"
  for node in null zero full random urandom tty; do
    touch "$ROOT/dev/$node"
    mount --bind "/dev/$node" "$ROOT/dev/$node"
  done
  ln -sf /proc/self/fd "$ROOT/dev/fd"
  for tool in swapon swapoff mkswap; do
    printf '#!/bin/sh\necho "%s $*" >>/var/log/tesskit-swap-calls\n' "$tool" >"$ROOT/usr/sbin/$tool"
    chmod 755 "$ROOT/usr/sbin/$tool"
  done
}

set_up_guest() {
  mkdir -p "$LOGS"
  # This namespace's own processes, with its own numbers.
  mount -t proc proc /proc
  tar -xzOf "$archive" --wildcards '*/tesskit/run/web/index.html' >"$EXPECTED_PAGE"
  printf 'Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n' >"$work/no-swaps"
  mount_guest "$tree" "$work"
  hostname guest
  ip link set lo up
  if [ -n "$IFACE" ]; then ip link add "$IFACE" type veth peer name vpeer0; fi
}

. "$scenario"
set_up_guest
prepare
run
[ "${STATUS:-none}" = "$EXPECT_STATUS" ] || fail "installer status $STATUS, wanted $EXPECT_STATUS: $(cat "$LOGS/install.$INSTALLS")"
echo "status=$STATUS install=${INSTALL_SERVED:-} boot=${BOOT_SERVED:-} boot_ms=${BOOT_MS:-}" \
  "real=${REAL_SERVED:--} real_ms=${REAL_MS:--} listen_ms=${LISTEN_MS:--} waits=${LISTENER_WAITS:--}" >"$work/result"
expect_eq "page after install" "${INSTALL_SERVED:-}" "$EXPECT_SERVED"
expect_eq "page after boot" "${BOOT_SERVED:-}" "$EXPECT_SERVED"
expect_eq "boot entries that failed" "$BOOT_FAILURES" "$EXPECT_BOOT_FAILURES"
if [ "$REAL_BOOT" = yes ]; then expect_eq "page after a real boot" "$REAL_SERVED" "$EXPECT_SERVED"; fi
verify
# Whatever a scenario did, an installation of the archive is its package
# whole, every file of it (the package manager's links to /usr/lib aside).
if [ -d "$ROOT$PACKAGE_DIR/tesskit" ] && [ -d "$ROOT/usr/local/tesskit/run" ] &&
   [ "$(readlink "$ROOT/usr/local/tesskit")" != /usr/lib/tesskit ]; then
  same_files "$ROOT/usr/local/tesskit" "$ROOT$PACKAGE_DIR/tesskit" ||
    fail "the installation is not the package whole: $(diff -r -q -x run_logs -x tessworker.ids -x webserver.cfg.ini \
      "$ROOT/usr/local/tesskit/" "$ROOT$PACKAGE_DIR/tesskit/" 2>&1 | head -n 3 | tr '\n' ' ')"
fi
echo PASS
