#!/bin/sh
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
# No file name globbing: unit names such as ifup@* go to journalctl as they are.
set -uf

DATA=/mnt/tessdata
STATE=/var/lib/tessvm
CONSOLE=/dev/ttyS0
CONTROL=/dev/ttyS1
PAGE_URL=http://127.0.0.1:8433/
PAGE_WAIT_SECONDS=60
# The units that start the package at boot, on either path.
BOOT_UNITS="rc-local.service tessswap.service tessgate.service"

report() { echo "TESSVM $*" >"$CONSOLE"; }

# Each line of a command's output, tagged, on the console.
report_output() {
  tag=$1
  shift
  "$@" 2>&1 | sed "s|^|TESSVM $tag: |" >"$CONSOLE"
}

# Milliseconds since boot, on the guest's own clock.
uptime_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# Prints the uptime at which the page was first served.
wait_for_page() {
  deadline=$(($(uptime_ms) + PAGE_WAIT_SECONDS * 1000))
  while [ "$(uptime_ms)" -lt "$deadline" ]; do
    if curl -sf -o /dev/null --max-time 5 "$PAGE_URL"; then
      uptime_ms
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# Prints the unit of BOOT_UNITS that started first and when (ms since boot).
first_boot_unit() {
  for unit in $BOOT_UNITS; do
    echo "$unit $(systemctl show -p InactiveExitTimestampMonotonic --value "$unit")"
  done | awk '$2 > 0 { ms = int($2 / 1000); if (first == "" || ms < best) { first = $1; best = ms } }
              END { if (first != "") print first, best }'
}

# The addresses, the files the installer edits and what the network and
# boot units logged (times since boot): the evidence the host shows when a
# check fails.
report_state() {
  report_output net ip -4 -brief address show
  report_output interfaces cat /etc/network/interfaces
  if [ -f /etc/rc.local ]; then report_output rc.local cat /etc/rc.local; fi
  units="-u networking.service -u ifup@*"
  for unit in $BOOT_UNITS; do units="$units -u $unit"; done
  # shellcheck disable=SC2086 # one word per option and unit name
  report_output journal journalctl -b --no-pager -o short-monotonic $units
}

report_failure() {
  report_state
  report "result=failed $*"
}

await_command() {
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
  package=/root/tessvm-package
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
  report_state
  report "result=ready boot=1 setup_status=$status install_to_page_ms=$((served - started)) uptime_ms=$served"
}

check_boot() {
  boot=$(($(cat "$STATE/boots") + 1))
  echo "$boot" >"$STATE/boots"
  if ! served=$(wait_for_page); then
    report_failure "boot=$boot reason=no page on the guest's loopback"
    return
  fi
  report_state
  first=$(first_boot_unit)
  if [ -z "$first" ]; then
    report "result=failed boot=$boot reason=the page is served but no boot unit started"
    return
  fi
  report "result=ready boot=$boot service_ms=$((served - ${first#* })) from=${first% *} uptime_ms=$served"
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
