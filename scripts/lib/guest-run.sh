#!/usr/bin/env bash
# Runs one scenario on one guest tree. Started by guest-test.sh as the first
# process of private mount, network, pid and uts namespaces: the guest is an
# overlay over the cached tree, its network card a veth in this namespace,
# and every process it starts dies with the namespace.
#   guest-run.sh TREE ARCHIVE SCENARIO WORK
# WORK is an empty directory on disk for the overlay's upper layer; what the
# scenario found is written to WORK/result and its logs beside it.
set -euo pipefail

# It ends every process it can see when a guest powers off: only as the
# first process of a pid namespace of its own is that the guest's alone.
if [ $$ -ne 1 ]; then
  echo "[Error] guest-run.sh runs only as pid 1 of private namespaces (see guest-test.sh)" >&2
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
SERVE_WAIT_MS=5000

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
# not within the wait. /proc/net/tcp is read with builtins and the pauses are
# reads that time out, so the watch starts no program while the guest boots.
watch_listening() { # STARTED
  local started=$1 address state pause
  exec {pause}<> <(:)
  while [ $(($(now_ms) - started)) -lt "$SERVE_WAIT_MS" ]; do
    while read -r _ address _ state _; do
      if [ "${address##*:}" = 20F1 ] && [ "$state" = 0A ]; then
        echo $(($(now_ms) - started))
        return
      fi
    done </proc/net/tcp
    read -r -t 0.005 -u "$pause" _ || true
  done
  echo -
}

# A scenario that upgrades from an earlier build sets EARLIER_PAGE, that
# build's page: it is served too, and served_build tells the two apart.
EARLIER_PAGE=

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

# The listener's process id, or "". Its program is seen through the chroot,
# or, inside the container's own mount namespace, by its path there: under
# the installation's name or the tree beside it that the name leads to.
listener_pid() {
  local pid
  for pid in /proc/[0-9]*; do
    case "$(readlink "$pid/exe" 2>/dev/null)" in
      "$ROOT/usr/local/tesskit"*/run/tessgate* | /usr/local/tesskit*/run/tessgate*) echo "${pid#/proc/}"; return ;;
    esac
  done
}

unit_exec_start() { sed -n 's/^ExecStart=[-@+!]*//p' "$ROOT/etc/systemd/system/$1" | head -n 1; }

# What the guest's init system starts of ours at boot: the enabled units
# (the listener's first, oneshot ones to their end) and an executable
# rc.local, each with the environment systemd gives it and no terminal.
# BOOT_MS is the time from the start to the page served, LISTEN_MS to the
# port listening; BOOT_FAILURES
# names each unit or rc.local that ended with a failure.
BOOT_FAILURES=
boot() {
  stop_guest
  umount "$ROOT/run" "$ROOT/tmp"
  mount -t tmpfs -o mode=755 tmpfs "$ROOT/run"
  mount -t tmpfs -o mode=1777 tmpfs "$ROOT/tmp"
  local started unit status watcher wants=/etc/systemd/system/multi-user.target.wants
  started=$(now_ms)
  watch_listening "$started" >"$work/listen-ms" &
  watcher=$!
  for unit in tessgate.service tessswap.service; do
    in_guest test -e "$wants/$unit" || continue
    if grep -q '^Type=oneshot' "$ROOT/etc/systemd/system/$unit"; then
      status=0
      in_guest $(unit_exec_start "$unit") </dev/null >>"$LOGS/boot" 2>&1 || status=$?
      [ "$status" -eq 0 ] || boot_failed "$unit" "$status"
    else
      in_guest $(unit_exec_start "$unit") </dev/null >>"$LOGS/boot" 2>&1 &
    fi
  done
  if in_guest test -x /etc/rc.local; then
    status=0
    in_guest /etc/rc.local start </dev/null >>"$LOGS/boot" 2>&1 || status=$?
    [ "$status" -eq 0 ] || boot_failed rc.local "$status"
  fi
  BOOT_SERVED=$(served_word)
  BOOT_MS=$(($(now_ms) - started))
  wait "$watcher" || true
  LISTEN_MS=$(cat "$work/listen-ms")
}

boot_failed() {
  echo "$1 failed: $2" >>"$LOGS/boot"
  BOOT_FAILURES="${BOOT_FAILURES:+$BOOT_FAILURES }$1"
}

# A real boot where the scenario asks for one: the guest's own systemd as
# the init of a container (systemd-nspawn) that shares this namespace's
# network. REAL_MS is the time from the container's start to the page.
REAL_BOOT_WAIT_MS=60000
real_boot() {
  stop_guest
  umount -R "$ROOT/proc" "$ROOT/sys" "$ROOT/run" "$ROOT/tmp" "$ROOT/dev"
  local started
  started=$(now_ms)
  systemd-nspawn --quiet --register=no --keep-unit --boot --directory="$ROOT" </dev/null >"$LOGS/nspawn" 2>&1 &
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
  "real=${REAL_SERVED:--} real_ms=${REAL_MS:--} listen_ms=${LISTEN_MS:--}" >"$work/result"
expect_eq "page after install" "${INSTALL_SERVED:-}" "$EXPECT_SERVED"
expect_eq "page after boot" "${BOOT_SERVED:-}" "$EXPECT_SERVED"
expect_eq "boot entries that failed" "$BOOT_FAILURES" "$EXPECT_BOOT_FAILURES"
if [ "$REAL_BOOT" = yes ]; then expect_eq "page after a real boot" "$REAL_SERVED" "$EXPECT_SERVED"; fi
verify
echo PASS
