#!/bin/bash
# Runs inside the guest under test, from the read-only data disk, started by
# the units baked into the image:
#   prepare  before the network starts at the first boot: lays the
#            scenario's files (its rc.local, its interfaces file) on the guest,
#            as if they had always been there;
#   install  at the first boot, once the network is up: unpacks the package
#            archive and runs tesskit_setup as an administrator would;
#   check    at every later boot, once the boot entries have started.
# install and check wait for the page on the guest's own loopback and report
# on the first serial port in lines beginning with "TESSVM ", the last of
# them "TESSVM result=ready ..." or "TESSVM result=failed ...". Then they
# take the host's command ("reboot" or "poweroff") from the second serial port.
set -u

DATA=/mnt/tessdata
STATE=/var/lib/tessvm
CONSOLE=/dev/ttyS0
CONTROL=/dev/ttyS1
PAGE_WAIT_MS=60000
# The units that start the package at boot, on either path.
BOOT_UNITS=(rc-local.service tessswap.service tessgate.service)

report() { echo "TESSVM $*" >"$CONSOLE"; }

# Each line of a command's output, tagged, on the console.
report_output() {
  local tag=$1
  shift
  "$@" 2>&1 | sed "s|^|TESSVM $tag: |" >"$CONSOLE"
}

# Milliseconds since boot, on the guest's own clock (/proc/uptime has two
# decimals). Builtins only: under emulation every program started costs
# tenths of a second, which would blur the times measured.
uptime_ms() {
  local up
  read -r up _ </proc/uptime
  echo $((${up%.*} * 1000 + 10#${up#*.} * 10))
}

# One request on the guest's loopback. Returns 0 when the status line says
# 200, 1 when nothing listens, 2 when the port is open but no page came.
page_served() {
  local status
  { exec 3<>/dev/tcp/127.0.0.1/8433; } 2>/dev/null || return 1
  printf 'GET / HTTP/1.0\r\n\r\n' >&3
  read -r -t 5 status <&3
  exec 3<&-
  [[ ${status:-} == "HTTP/1."[01]" 200"* ]] || return 2
}

# Prints the uptime at which the page was first served, the uptime at the
# start of the first attempt that found the port accepting connections, and
# the uptime at which the watch began.
wait_for_page() {
  local began deadline attempt listening='' pause
  began=$(uptime_ms)
  deadline=$((began + PAGE_WAIT_MS))
  # The pauses between attempts are reads that time out on an empty pipe:
  # no program started for each, so the watch costs the booting guest little.
  exec {pause}<> <(:)
  while attempt=$(uptime_ms) && [ "$attempt" -lt "$deadline" ]; do
    page_served
    case $? in
      0)
        echo "$(uptime_ms) ${listening:-$attempt} $began"
        return 0
        ;;
      2) listening=${listening:-$attempt} ;;
    esac
    read -r -t 0.05 -u "$pause" _
  done
  return 1
}

# Prints the unit of BOOT_UNITS that started first and when (ms since boot).
first_boot_unit() {
  local unit started first='' best=''
  for unit in "${BOOT_UNITS[@]}"; do
    started=$(systemctl show -p InactiveExitTimestampMonotonic --value "$unit")
    started=$((${started:-0} / 1000))
    if [ "$started" -gt 0 ] && { [ -z "$first" ] || [ "$started" -lt "$best" ]; }; then
      first=$unit
      best=$started
    fi
  done
  [ -n "$first" ] && echo "$first $best"
}

# The addresses, the files the installer edits and what the network and
# boot units logged (times since boot): the evidence the host shows when a
# check fails.
report_state() {
  local units=(-u networking.service -u 'ifup@*') unit
  report_output net ip -4 -brief address show
  report_output interfaces cat /etc/network/interfaces
  if [ -f /etc/rc.local ]; then report_output rc.local cat /etc/rc.local; fi
  for unit in "${BOOT_UNITS[@]}"; do units+=(-u "$unit"); done
  report_output journal journalctl -b --no-pager -o short-monotonic "${units[@]}"
}

report_failure() {
  report_state
  report "result=failed $*"
}

await_command() {
  local command
  stty -F "$CONTROL" raw -echo
  while read -r command <"$CONTROL"; do
    case $command in
      reboot | poweroff)
        systemctl --no-block "$command"
        return 0
        ;;
    esac
  done
}

prepare() {
  cp -a "$DATA/scenario/root/." /
  # udev announced the network card before its interfaces file was laid:
  # announced again, its allow-hotplug entry is acted on as at a normal boot.
  udevadm trigger --subsystem-match=net --action=add
}

install_package() {
  local package=/root/tessvm-package setup started status served
  mkdir -p "$STATE" "$package"
  if ! tar -xzf "$DATA/tesskit.tar.gz" -C "$package"; then
    report "result=failed boot=1 reason=the archive does not unpack"
    return
  fi
  setup=$(find "$package" -maxdepth 2 -name tesskit_setup -type f | head -n 1)
  if [ -z "$setup" ]; then
    report "result=failed boot=1 reason=no tesskit_setup in the archive"
    return
  fi
  started=$(uptime_ms)
  (cd / && "$setup") >"$STATE/setup.log" 2>&1
  status=$?
  report_output setup cat "$STATE/setup.log"
  echo 1 >"$STATE/boots"
  touch "$STATE/installed"
  if ! served=$(wait_for_page); then
    report_failure "boot=1 setup_status=$status reason=no page on the guest's loopback"
    return
  fi
  served=${served%% *}
  report_state
  report "result=ready boot=1 setup_status=$status install_to_page_ms=$((served - started)) uptime_ms=$served"
}

check_boot() {
  local boot served first started listening watched
  boot=$(($(cat "$STATE/boots") + 1))
  echo "$boot" >"$STATE/boots"
  if ! served=$(wait_for_page); then
    report_failure "boot=$boot reason=no page on the guest's loopback"
    return
  fi
  report_state
  if ! first=$(first_boot_unit); then
    report "result=failed boot=$boot reason=the page is served but no boot unit started"
    return
  fi
  started=${first#* }
  read -r served listening watched <<<"$served"
  # watch_ms is negative when the watch began before the boot entries: then
  # the times measured are not stretched by a late start of the watch.
  report "result=ready boot=$boot service_ms=$((served - started)) from=${first% *}" \
    "listening_ms=$((listening - started)) watch_ms=$((watched - started)) uptime_ms=$served"
}

case ${1:-} in
  prepare) prepare ;;
  install) install_package; await_command ;;
  check) check_boot; await_command ;;
  *)
    echo "usage: guest.sh prepare|install|check" >&2
    exit 2
    ;;
esac
