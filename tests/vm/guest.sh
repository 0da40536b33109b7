#!/bin/bash
# Runs inside the guest under test, from the read-only data disk, started by
# the units baked into the image:
#   prepare  before the network starts at the first boot: lays the
#            scenario's files (its rc.local, its network files) on the guest,
#            as if they had always been there, and runs the scenario's own
#            prepare step when it has one;
#   install  at the first boot, once the network is up: unpacks the package
#            archive and runs tesskit_setup as an administrator would, or,
#            where the data disk carries tesskit.deb, installs that with dpkg
#            as an image's builder would;
#   check    at every later boot, watching the port from before the boot
#            entries start.
# install and check wait for the page on the guest's own loopback and report
# on the first serial port in lines beginning with "TESSVM ", the last of
# them "TESSVM result=ready ..." or "TESSVM result=failed ...". Then they
# take the host's command from the second serial port: "reboot",
# "poweroff", or "upgrade POINT": install the other build of the package
# (tesskit.tar.gz, the build under test, or tesskit-upgrade.tar.gz, the same
# with another page and tessclock, whichever is not installed) and cut the
# power at
# POINT of it (staged: while the new tree is copied; switched: once the
# installation is the new tree, the installer still running; end: once the
# installer has returned), by a reboot that writes nothing back (sysrq b).
# The upgrade's build and, once the installer returned, its exit status are
# on the guest's disk before the cut (UPGRADE_RECORD); the next check
# reports them.
# Or "replay": where the data disk carries tesslogreplay, the install went
# onto a /usr/local whose every write is logged; the upgrade to the other
# build is logged too and replayed to each of its flush points (see
# upgrade_and_replay), and the guest powers off.
#
# It reboots the machine it runs on and installs a package into it: it runs
# only inside the test guest, which the host marks on the kernel command line
# and whose image carries a mark of its own.
set -u

DATA=/mnt/tessdata
STATE=/var/lib/tessvm
CONSOLE=/dev/ttyS0
CONTROL=/dev/ttyS1
GUEST_MARK=/etc/tessvm-guest
CMDLINE_MARK=tessvm.guest=1
INSTALL_DIR=/usr/local/tesskit
LISTENER=$INSTALL_DIR/run/tessgate
# The two builds the installation may be, each unpacked here at a check.
BUILDS=(tesskit tesskit-upgrade)
# On the disk: both builds unpacked outgrow the small /run of a 256 MiB guest.
BUILDS_DIR=/var/tmp/tessvm-builds
UPGRADE_RECORD=$STATE/upgrade
PREPARE_FAILED=/run/tessvm-prepare-failed
# Waits are bounds for a guest that is stuck, not verdicts on speed: under
# emulation on a machine that other builds load, a boot takes minutes.
PAGE_WAIT_MS=180000
# How long the boot's watch goes on for the first address once the page is
# served: the listener is meant to be up before the network.
ADDRESS_WAIT_MS=60000
PREPARE_TIMEOUT=120
SETUP_TIMEOUT=600
SETTLE_WAIT=300
# The host sends its command within seconds of the report; a guest whose host
# went away powers itself off rather than wait for ever.
COMMAND_WAIT=900
# The units that start the package at boot, on either path.
BOOT_UNITS=(rc-local.service tessswap.service tessgate.service)
# Whether rc-local.service is to run at this boot where rc.local is executable.
RC_LOCAL_DUE=no

# Builtins only: this runs first at every boot, ahead of the watch.
in_test_guest() {
  local words word
  [ -f "$GUEST_MARK" ] || return 1
  read -r -a words </proc/cmdline || return 1
  for word in "${words[@]}"; do
    [ "$word" = "$CMDLINE_MARK" ] && return 0
  done
  return 1
}

report() { echo "TESSVM $*" >"$CONSOLE"; }

# Each line of a command's output, tagged, on the console.
report_output() {
  local tag=$1
  shift
  "$@" 2>&1 | sed "s|^|TESSVM $tag: |" >"$CONSOLE"
}

# NOW: milliseconds since boot, on the guest's own clock (/proc/uptime has
# two decimals). Builtins only, not even a subshell: under emulation every
# program started costs tenths of a second, which would blur the times
# measured.
now_ms() {
  local up
  read -r up _ </proc/uptime
  NOW=$((${up%.*} * 1000 + 10#${up#*.} * 10))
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

# Whether the guest has an IPv4 address other than loopback: the kernel's
# local routing table lists each address as "/32 host LOCAL" under it.
address_up() {
  local line last=''
  while read -r line; do
    case $line in
      '|-- '*) last=${line#|-- } ;;
      '/32 host LOCAL') [[ $last == 127.* ]] || return 0 ;;
    esac
  done </proc/net/fib_trie
  return 1
}

# Watches the port and the guest's addresses together. Sets SERVED (uptime at
# which the page was first served), LISTENING (start of the first attempt
# that found the port accepting connections), BEGAN (start of the watch) and
# ADDRESS (uptime at which the first address other than loopback was seen,
# empty when none came). Returns 1 when no page came in time.
watch_boot() {
  local deadline attempt pause
  SERVED='' LISTENING='' ADDRESS=''
  now_ms
  BEGAN=$NOW
  if [ -n "${WATCH_BEGAN_FD:-}" ]; then echo began >&"$WATCH_BEGAN_FD"; fi
  deadline=$((BEGAN + PAGE_WAIT_MS))
  # The pauses between attempts are reads that time out on an empty pipe:
  # no program started for each, so the watch costs the booting guest little.
  exec {pause}<> <(:)
  while now_ms && [ "$NOW" -lt "$deadline" ]; do
    attempt=$NOW
    if [ -z "$ADDRESS" ] && address_up; then ADDRESS=$attempt; fi
    if [ -z "$SERVED" ]; then
      page_served
      case $? in
        0)
          now_ms
          SERVED=$NOW
          LISTENING=${LISTENING:-$attempt}
          deadline=$((SERVED + ADDRESS_WAIT_MS))
          ;;
        2) LISTENING=${LISTENING:-$attempt} ;;
      esac
    fi
    [ -n "$SERVED" ] && [ -n "$ADDRESS" ] && break
    read -r -t 0.05 -u "$pause" _
  done
  exec {pause}<&-
  [ -n "$SERVED" ]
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

# The unit (or scope) whose control group holds the running listener: the one
# that really started it, whichever boot entry ran first. Several listeners
# give several units, none gives "none".
serving_unit() {
  local proc group units=()
  for proc in /proc/[0-9]*; do
    [[ $proc/exe -ef $LISTENER ]] || continue
    read -r group 2>/dev/null <"$proc/cgroup" || continue
    group=${group##*/}
    [[ " ${units[*]} " == *" $group "* ]] || units+=("$group")
  done
  if [ ${#units[@]} -eq 0 ]; then echo none; else (IFS=,; echo "${units[*]}"); fi
}

# Sets STARTED to the boot units that started at this boot and FAILED to
# those that failed or whose program had to be started again, each a comma
# list or "none". The listener serves while the swap file is still being
# made: the outcome is read once no boot unit is still starting, or after
# SETTLE_WAIT seconds, when those still starting count as failed.
boot_units_outcome() {
  local deadline=$((SECONDS + SETTLE_WAIT))
  while ! boot_units_read && [ "$SECONDS" -lt "$deadline" ]; do
    sleep 1
  done
}

# One reading of boot_units_outcome; returns 1 while a unit is starting.
boot_units_read() {
  local unit field value started=() failed=() starting=0
  for unit in "${BOOT_UNITS[@]}"; do
    local load='' active='' result='' restarts=0 exited=0
    while IFS='=' read -r field value; do
      case $field in
        LoadState) load=$value ;;
        ActiveState) active=$value ;;
        Result) result=$value ;;
        NRestarts) restarts=${value:-0} ;;
        InactiveExitTimestampMonotonic) exited=${value:-0} ;;
      esac
    done < <(systemctl show -p LoadState,ActiveState,Result,NRestarts,InactiveExitTimestampMonotonic "$unit")
    [ "$load" = loaded ] || continue
    [ "$exited" -gt 0 ] && started+=("$unit")
    # rc-local.service waits for the network, long after the listener: an
    # executable rc.local it has not run yet is still to come, at the boots
    # after the install (at the first one the scenario lays rc.local after
    # systemd has decided what to start).
    if [ "$unit" = rc-local.service ] && [ "$RC_LOCAL_DUE" = yes ] && [ "$exited" -eq 0 ] && [ -x /etc/rc.local ]; then
      failed+=("$unit(not-started)")
      starting=1
      continue
    fi
    if [ "$active" = failed ] || { [ -n "$result" ] && [ "$result" != success ]; } || [ "$restarts" -gt 0 ]; then
      failed+=("$unit")
    elif [ "$active" = activating ]; then
      failed+=("$unit(still-starting)")
      starting=1
    fi
  done
  STARTED=$(IFS=,; echo "${started[*]:-none}")
  FAILED=$(IFS=,; echo "${failed[*]:-none}")
  return "$starting"
}

# What the listener is started after, of what it must not wait for at boot,
# on the path it was started from: the order of each unit whose control
# group holds it (systemd's whole After= list, drop-ins and defaults
# included: rc-local.service is after network-online.target on Debian), and
# in rc.local a swap entry ahead of the listener's. Prints them as a comma
# list, or "none".
listener_waits_for() { # UNITS (serving_unit's list)
  local unit other waits=() line
  for unit in ${1//,/ }; do
    [ "$unit" != none ] || continue
    for other in $(systemctl show -p After --value "$unit"); do
      case $other in
        network.target | network-online.target | tessswap.service)
          [[ " ${waits[*]} " == *" $other "* ]] || waits+=("$other")
          ;;
      esac
    done
    if [ "$unit" = rc-local.service ] && [ -f /etc/rc.local ]; then
      while read -r line; do
        case $line in
          '#'*) ;;
          *tessgate* | *tessguard*) break ;;
          *tessswap*) waits+=(rc.local:tessswap) ;;
        esac
      done </etc/rc.local
    fi
  done
  (IFS=,; echo "${waits[*]:-none}")
}

# Unpacks both builds under BUILDS_DIR/NAME (the package's tesskit/ tree).
unpack_builds() {
  local build dir
  for build in "${BUILDS[@]}"; do
    dir=$BUILDS_DIR/$build
    [ -d "$dir/tesskit" ] && continue
    mkdir -p "$dir/unpacked" || return 1
    tar -xzf "$DATA/$build.tar.gz" -C "$dir/unpacked" || return 1
    mv "$dir"/unpacked/*/tesskit "$dir/tesskit" || return 1
    rm -rf "$dir/unpacked"
  done
}

# Which build the installation is, file by file, following /usr/local/tesskit
# to its tree whatever it is (a directory or a link to one): the build's
# name when every file of the package is there as that build has it;
# "empty:FILE,..." for the regular files of no length (the logs aside),
# else "missing:FILE", "damaged:FILE" (neither build's), "mixed:FILE" (of the
# other build than the files before it) for the first such file.
tree_state() {
  local tree file relative build found empty=()
  unpack_builds || { echo unknown:builds-not-unpacked; return; }
  tree=$(readlink -f "$INSTALL_DIR") || { echo missing:tesskit; return; }
  [ -d "$tree" ] || { echo missing:tesskit; return; }
  while IFS= read -r -d '' file; do
    relative=${file#"$tree"/}
    [[ $relative == run/run_logs/* ]] && continue
    [ -s "$file" ] || empty+=("$relative")
  done < <(find "$tree/" -type f -print0)
  if [ ${#empty[@]} -gt 0 ]; then
    echo "empty:$(IFS=,; echo "${empty[*]}")"
    return
  fi
  found=
  while IFS= read -r -d '' file; do
    relative=${file#"$BUILDS_DIR/${BUILDS[0]}/tesskit/"}
    [ -e "$tree/$relative" ] || { echo "missing:$relative"; return; }
    for build in "${BUILDS[@]}"; do
      if cmp -s "$tree/$relative" "$BUILDS_DIR/$build/tesskit/$relative"; then break; fi
      build=
    done
    [ -n "$build" ] || { echo "damaged:$relative"; return; }
    # A file both builds share says nothing of which one the tree is.
    cmp -s "$BUILDS_DIR/${BUILDS[0]}/tesskit/$relative" "$BUILDS_DIR/${BUILDS[1]}/tesskit/$relative" && continue
    if [ -n "$found" ] && [ "$found" != "$build" ]; then echo "mixed:$relative"; return; fi
    found=$build
  done < <(find "$BUILDS_DIR/${BUILDS[0]}/tesskit/" -type f -print0)
  echo "${found:-unknown}"
}

# The addresses, the files the installer edits and what the network and
# boot units logged (times since boot): the evidence the host shows when a
# check fails.
report_state() {
  local units=(-u networking.service -u 'ifup@*' -u systemd-networkd.service) unit
  report_output net ip -4 -brief address show
  if [ -f /etc/network/interfaces ]; then report_output interfaces cat /etc/network/interfaces; fi
  if [ -f /etc/rc.local ]; then report_output rc.local cat /etc/rc.local; fi
  for unit in "${BOOT_UNITS[@]}"; do units+=(-u "$unit"); done
  report_output journal journalctl -b --no-pager -o short-monotonic "${units[@]}"
}

report_failure() {
  report_state
  report "result=failed $*"
}

# The firewalls that guard the guest now, as their own tools tell it: a
# comma list of firewalld and ufw, or "none".
firewall_state() {
  local on=()
  if command -v firewall-cmd >/dev/null && [ "$(firewall-cmd --state 2>&1)" = running ]; then on+=(firewalld); fi
  if command -v ufw >/dev/null && ufw status 2>/dev/null | grep -qx 'Status: active'; then on+=(ufw); fi
  (IFS=,; echo "${on[*]:-none}")
}

# Writes the upgrade's record (its build and status) to the guest's disk and
# syncs it, before the host is told anything that depends on it.
record_upgrade() { # BUILD STATUS [SQUATTED]
  echo "upgrade_to=$1 upgrade_status=$2 upgrade_squatted=${3:--}" >"$UPGRADE_RECORD.new" &&
    sync "$UPGRADE_RECORD.new" && mv "$UPGRADE_RECORD.new" "$UPGRADE_RECORD" && sync "$STATE"
}

# The last upgrade's record, or "upgrade_to=- upgrade_status=- upgrade_squatted=-".
upgrade_record() {
  local record
  read -r record 2>/dev/null <"$UPGRADE_RECORD" || record="upgrade_to=- upgrade_status=- upgrade_squatted=-"
  echo "$record"
}

# A serial port that no process holds open drops what arrives: the port is
# opened before the result is reported, so that a command the host sends at
# once is kept.
CONTROL_FD=
open_control() {
  if stty -F "$CONTROL" raw -echo && { exec {CONTROL_FD}<"$CONTROL"; } 2>/dev/null; then return 0; fi
  CONTROL_FD=
}

await_command() {
  local command deadline status
  deadline=$((SECONDS + COMMAND_WAIT))
  if [ -n "$CONTROL_FD" ]; then
    while [ "$SECONDS" -lt "$deadline" ]; do
      read -r -t "$((deadline - SECONDS))" -u "$CONTROL_FD" command
      status=$?
      # A port that errors instead of waiting must not spin the processor.
      if [ "$status" -ne 0 ]; then
        [ "$status" -gt 128 ] || sleep 1
        continue
      fi
      case $command in
        reboot | poweroff)
          report "command=$command"
          systemctl --no-block "$command"
          return 0
          ;;
        "upgrade "*)
          report "command=$command"
          upgrade_and_cut "${command#upgrade }"
          return 0
          ;;
        replay)
          report "command=$command"
          upgrade_and_replay
          return 0
          ;;
      esac
    done
  fi
  report "command=none within ${COMMAND_WAIT}s: powering off"
  systemctl --no-block poweroff
}

# Whether the power cut's POINT of the upgrade to the build BUILD has come;
# builtins only, looked at every few milliseconds while the installer runs.
# STAGED_FROM is the listener the installation held before. The end is
# waited for, not looked for.
cut_point_reached() { # POINT BUILD INSTALLER_PID
  local point=$1 page text file
  kill -0 "$3" 2>/dev/null || return 1
  case $point in
    switched)
      read -r -d '' page <"$BUILDS_DIR/$2/tesskit/run/web/index.html"
      read -r -d '' text 2>/dev/null <"$INSTALL_DIR/run/web/index.html"
      [ "$text" = "$page" ]
      ;;
    staged)
      # A copy of the listener beside the installation's: the new tree is
      # being made (the installation is still the old one).
      for file in "$INSTALL_DIR"*/run/tessgate "$INSTALL_DIR"*/*/run/tessgate; do
        [ -e "$file" ] && ! [ "$file" -ef "$STAGED_FROM" ] && ! cut_point_reached switched "$2" "$3" && return 0
      done
      return 1
      ;;
    *) return 1 ;;
  esac
}

# Unpacks the build that is not installed, as an administrator would, into
# a folder of its own. Sets UPGRADE_BUILD and UPGRADE_SETUP (its installer),
# or UNPACK_FAILED (why not) and returns 1.
unpack_upgrade() {
  local package=/root/tessvm-upgrade.$EPOCHSECONDS
  UNPACK_FAILED="the builds do not unpack"
  unpack_builds || return 1
  UPGRADE_BUILD=${BUILDS[1]}
  if cmp -s "$INSTALL_DIR/run/web/index.html" "$BUILDS_DIR/${BUILDS[1]}/tesskit/run/web/index.html"; then
    UPGRADE_BUILD=${BUILDS[0]}
  fi
  mkdir -p "$package" && tar -xzf "$DATA/$UPGRADE_BUILD.tar.gz" -C "$package"
  UPGRADE_SETUP=$(find "$package" -maxdepth 2 -name tesskit_setup -type f | head -n 1)
  UNPACK_FAILED="no tesskit_setup in $UPGRADE_BUILD.tar.gz"
  [ -n "$UPGRADE_SETUP" ]
}

# An upgrade that could not be cut where asked: the host sees why at once.
no_cut() {
  report "cut=$*"
  systemctl --no-block poweroff
}

# Installs the build that is not installed and cuts the power at POINT:
# a reset that writes back nothing the kernel still holds. Everything the
# guest wrote before the installer starts is put on disk first, as on a
# guest that has been up a while: only the installer's own writes are at
# stake. The reset's report goes through the kernel's log, which reaches the
# console before the reset.
upgrade_and_cut() { # POINT
  local point=$1 build setup installer pause started status squatted
  case $point in
    staged | switched | end) ;;
    *)
      no_cut "refused reason=unknown point $point"
      return
      ;;
  esac
  unpack_upgrade || { no_cut "refused reason=$UNPACK_FAILED"; return; }
  build=$UPGRADE_BUILD setup=$UPGRADE_SETUP
  STAGED_FROM=$(readlink -f "$LISTENER")
  echo 1 >/proc/sys/kernel/sysrq
  record_upgrade "$build" running || { no_cut "refused reason=the upgrade's record cannot be written"; return; }
  sync
  report "upgrade to=$build cut_at=$point"
  now_ms
  started=$NOW
  (cd / && exec timeout --kill-after=10 "$SETUP_TIMEOUT" "$setup") >/run/tessvm-upgrade.log 2>&1 &
  installer=$!
  exec {pause}<> <(:)
  if [ "$point" = end ]; then
    # Another user tries to take the port all through the upgrade.
    start_squatter
    wait "$installer"
    status=$?
    now_ms
    squatted=$(stop_squatter)
    # A hung installer ends at SETUP_TIMEOUT: what it printed, and what it
    # waited on, tell the host why, before the cut loses them.
    if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
      report_output upgrade cat /run/tessvm-upgrade.log
      report "upgrade timed out after $(((NOW - started) / 1000))s"
    fi
    record_upgrade "$build" "$status" "$squatted" || { no_cut "refused reason=the upgrade's status cannot be written"; return; }
  else
    until cut_point_reached "$point" "$build" "$installer"; do
      if ! kill -0 "$installer" 2>/dev/null; then
        report_output upgrade cat /run/tessvm-upgrade.log
        no_cut "missed:$point reason=the installer ended before it"
        return
      fi
      read -r -t 0.005 -u "$pause" _
    done
    now_ms
  fi
  # At the level of an error: the console shows it whatever the guest lets
  # through of lesser ones.
  echo "<3>TESSVM cut=$point after_ms=$((NOW - started))" >/dev/kmsg
  echo b >/proc/sysrq-trigger
}

# The replay of an upgrade, where the data disk carries tesslogreplay: the
# file system that holds /usr/local is made on a log-writes device standing
# in front of the disk "tesslocal", which logs every write, flush and FUA
# sent to it, from mkfs on, to the disk "tesslog". The upgrade runs between
# two marks of the log; then the log is laid in steps onto a fresh image, and
# at each moment of the upgrade at which the device had promised its content
# to be on the disk (each flush and FUA write, and the marks), a copy of the
# image is mounted at /usr/local as a boot would mount it (which replays its
# journal): it must hold one build whole, its listener must start from it
# through its units and serve that build's page, and its file system must
# check clean afterwards. A power cut at any of these moments leaves one of
# these states.
REPLAY_TOOL=$DATA/tesslogreplay
LOGGED_DISK=/dev/disk/by-id/virtio-tesslocal
LOG_DISK=/dev/disk/by-id/virtio-tesslog
LOGGED_NAME=tesslogged
LOGGED_DEVICE=/dev/mapper/$LOGGED_NAME
REPLAY_IMAGE=/var/tmp/tessvm-replay.img
POINT_IMAGE=/var/tmp/tessvm-point.img
POINT_PAGE=/run/tessvm-point-page
REPLAY_MARKS=(upgrade-start upgrade-end)
# As long as a boot is given for its page.
POINT_PAGE_WAIT=$((PAGE_WAIT_MS / 1000))
UMOUNT_TRIES=30

# /usr/local onto the logged device, with what the image had there.
log_usr_local() {
  local staging=/run/tessvm-logged sectors
  modprobe dm-log-writes && sectors=$(blockdev --getsz "$LOGGED_DISK") &&
    dmsetup create "$LOGGED_NAME" --table "0 $sectors log-writes $LOGGED_DISK $LOG_DISK" &&
    udevadm settle --timeout=60 || return 1
  # The inode tables and the journal written by mkfs, not by the kernel in
  # the background while the upgrade runs.
  mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 "$LOGGED_DEVICE" &&
    mkdir -p "$staging" && mount "$LOGGED_DEVICE" "$staging" && cp -a /usr/local/. "$staging/" &&
    umount "$staging" && mount "$LOGGED_DEVICE" /usr/local
}

# Unmounts /usr/local once the listener's units are stopped; a worker still
# finishing its connection may hold it for a moment.
release_usr_local() {
  local try
  systemctl stop tessgate.service tessgate.socket
  systemctl reset-failed tessgate.service tessgate.socket 2>/dev/null
  for ((try = 0; try < UMOUNT_TRIES; try++)); do
    umount /usr/local 2>/dev/null && return 0
    sleep 1
  done
  report_output busy ls -l /proc/[0-9]*/exe /proc/[0-9]*/cwd
  return 1
}

# The build whose page the listener serves on the guest's loopback, "none"
# when no page came within POINT_PAGE_WAIT seconds, "restarted" when its
# unit had to start it again first (it could not run from this tree, or
# ended), "other" for a page of neither build.
served_build() {
  local build restarts deadline=$((SECONDS + POINT_PAGE_WAIT))
  until curl -sf --max-time 10 -o "$POINT_PAGE" http://127.0.0.1:8433/; do
    restarts=$(systemctl show -p NRestarts --value tessgate.service)
    [ "${restarts:-0}" = 0 ] || { echo restarted; return; }
    [ "$SECONDS" -lt "$deadline" ] || { echo none; return; }
    sleep 1
  done
  for build in "${BUILDS[@]}"; do
    cmp -s "$POINT_PAGE" "$BUILDS_DIR/$build/tesskit/run/web/index.html" && { echo "$build"; return; }
  done
  echo other
}

# Boots the replayed image as far as the package goes: a copy mounted at
# /usr/local, the listener started by its units as at boot. Sets POINT_TREE
# and POINT_STATE (what was found); returns 1 unless the point is one build,
# whole and serving, on a file system that checks clean.
check_point() {
  local served=none served_by=none fsck=-
  POINT_TREE=unmounted
  cp --sparse=always "$REPLAY_IMAGE" "$POINT_IMAGE" || { POINT_STATE="reason=the image cannot be copied"; return 1; }
  if mount -o loop "$POINT_IMAGE" /usr/local; then
    POINT_TREE=$(tree_state)
    systemctl start tessgate.socket tessgate.service
    served=$(served_build)
    served_by=$(serving_unit)
    release_usr_local || { POINT_STATE="tree=$POINT_TREE reason=/usr/local stays busy"; return 1; }
    e2fsck -fn "$POINT_IMAGE" >/run/tessvm-fsck.log 2>&1
    fsck=$?
    [ "$fsck" = 0 ] || report_output fsck cat /run/tessvm-fsck.log
  fi
  rm -f "$POINT_IMAGE"
  POINT_STATE="tree=$POINT_TREE served=$served served_by=$served_by fsck=$fsck"
  [[ $POINT_TREE =~ ^(tesskit|tesskit-upgrade)$ ]] && [ "$served" = "$POINT_TREE" ] &&
    [ "$served_by" = tessgate.service ] && [ "$fsck" = 0 ]
}

replay_failed() {
  report "replay result=failed $*"
  systemctl --no-block poweroff
}

# Runs the upgrade to the other build between the two marks of the log and
# releases the logged device. Sets UPGRADE_STATUS.
logged_upgrade() {
  # Only the upgrade's own writes are at stake: the install's are on the
  # disk before it begins.
  sync -f /usr/local
  dmsetup message "$LOGGED_NAME" 0 mark "${REPLAY_MARKS[0]}" || return 1
  (cd / && exec timeout --kill-after=10 "$SETUP_TIMEOUT" "$UPGRADE_SETUP") >/run/tessvm-upgrade.log 2>&1
  UPGRADE_STATUS=$?
  report_output upgrade cat /run/tessvm-upgrade.log
  dmsetup message "$LOGGED_NAME" 0 mark "${REPLAY_MARKS[1]}" && release_usr_local && dmsetup remove "$LOGGED_NAME"
}

# Upgrades with the log on, then replays it to each flush point of the
# upgrade and checks each (see above), all of them even once one failed.
# Reports the number of points, those that failed, and the installation at
# the two marks: the host judges these.
upgrade_and_replay() {
  local list entry flags name last=-1 points=0 failed=0 first_failed=none marked=()
  unpack_upgrade || { replay_failed "reason=$UNPACK_FAILED"; return; }
  logged_upgrade || { replay_failed "reason=the upgrade could not be logged and its device released"; return; }
  list=$("$REPLAY_TOOL" points "$LOG_DISK" "${REPLAY_MARKS[@]}" 2>&1) || { replay_failed "reason=$list"; return; }
  truncate -s "$(blockdev --getsize64 "$LOGGED_DISK")" "$REPLAY_IMAGE" ||
    { replay_failed "reason=no image to replay onto"; return; }
  while read -r entry flags name; do
    if ! "$REPLAY_TOOL" replay "$LOG_DISK" "$REPLAY_IMAGE" $((last + 1)) "$entry" >/run/tessvm-replay.log 2>&1; then
      replay_failed "point=$((points + 1)) entry=$entry reason=$(tr '\n' ' ' </run/tessvm-replay.log)"
      return
    fi
    last=$entry
    points=$((points + 1))
    if ! check_point; then
      failed=$((failed + 1))
      [ "$first_failed" != none ] || first_failed=$points
    fi
    [ -z "$name" ] || marked+=("$name=$POINT_TREE")
    report "replay point=$points entry=$entry flags=$flags${name:+ mark=$name} $POINT_STATE"
  done <<<"$list"
  rm -f "$REPLAY_IMAGE"
  report "replay result=ready upgrade_to=$UPGRADE_BUILD upgrade_status=$UPGRADE_STATUS points=$points" \
    "failed=$failed first_failed=$first_failed ${marked[*]}"
  systemctl --no-block poweroff
}

# The scenario's own step, when it has one (a shell file "prepare": remove a
# file, enable a unit), runs after its files are laid.
prepare() {
  cp -a "$DATA/scenario/root/." /
  if [ -f "$DATA/scenario/prepare" ]; then
    if ! timeout "$PREPARE_TIMEOUT" bash -eu "$DATA/scenario/prepare" >/run/tessvm-prepare.log 2>&1; then
      cp /run/tessvm-prepare.log "$PREPARE_FAILED"
    fi
  fi
  # udev announced the network card before its network files were laid:
  # announced again, an allow-hotplug entry is acted on as at a normal boot.
  udevadm trigger --subsystem-match=net --action=add
}

install_package() {
  local package=/root/tessvm-package setup started status served_by
  mkdir -p "$STATE" "$package"
  if [ -f "$PREPARE_FAILED" ]; then
    report_output prepare cat "$PREPARE_FAILED"
    report "result=failed boot=1 stage=install reason=the scenario's prepare step failed"
    return
  fi
  if [ -f "$DATA/tesskit.deb" ]; then
    # As an image's builder installs it: the package manager runs the
    # maintainer scripts, on a guest whose network is the image's own.
    setup=(dpkg -i "$DATA/tesskit.deb")
  else
    if ! tar -xzf "$DATA/tesskit.tar.gz" -C "$package"; then
      report "result=failed boot=1 stage=install reason=the archive does not unpack"
      return
    fi
    setup=$(find "$package" -maxdepth 2 -name tesskit_setup -type f | head -n 1)
    if [ -z "$setup" ]; then
      report "result=failed boot=1 stage=install reason=no tesskit_setup in the archive"
      return
    fi
  fi
  if [ -x "$REPLAY_TOOL" ] && ! log_usr_local; then
    report "result=failed boot=1 stage=install reason=/usr/local cannot be put on a logged device"
    return
  fi
  now_ms
  started=$NOW
  # A hung installer shows as status 124, well inside the host's wait.
  (cd / && timeout --kill-after=10 "$SETUP_TIMEOUT" "${setup[@]}") >"$STATE/setup.log" 2>&1
  status=$?
  report_output setup cat "$STATE/setup.log"
  echo 1 >"$STATE/boots"
  touch "$STATE/installed"
  if ! watch_boot; then
    report_failure "boot=1 stage=install setup_status=$status reason=no page on the guest's loopback"
    return
  fi
  served_by=$(serving_unit)
  boot_units_outcome
  report_state
  probe_state
  # The page alone does not make the install good: the host compares
  # setup_status and served_by with what the scenario expects.
  report "result=ready boot=1 stage=install setup_status=$status served_by=$served_by failed=$FAILED" \
    "firewall=$(firewall_state) install_to_page_ms=$((SERVED - started)) uptime_ms=$SERVED $PROBED"
}

# A listener that ends for any reason must be listening again (within 5 s,
# a figure: the host judges who started it), whichever path started it: the
# running one is killed, and once it is gone the page is asked for until it
# comes. Prints the milliseconds from the kill to the page, or "-" when there
# was no listener or no page came within RESPAWN_WAIT_MS.
RESPAWN_WAIT_MS=60000

# Another user's program that tries to take port 8433 for as long as it
# runs, a try every millisecond (perl, which every Debian has), with
# SO_REUSEADDR as any server sets it, so that the connections of the page
# requests that linger (TIME_WAIT) do not stop it: it prints "took" and
# ends if it ever binds, and "tries N", the tries it made so far, at each
# SIGUSR1 (see squatter_mark) and as SIGTERM ends it. Started in the
# background; SQUATTER is its pid and SQUATTED the file it prints to.
SQUATTED=/run/tessvm-squatted
start_squatter() {
  : >"$SQUATTED"
  setpriv --reuid=65534 --regid=65534 --clear-groups perl -MSocket -e '
    $| = 1;
    my $tries = 0;
    $SIG{USR1} = sub { print "tries $tries\n" };
    $SIG{TERM} = sub { print "tries $tries\n"; exit 0 };
    print "started\n";
    while (1) {
      socket(my $s, PF_INET, SOCK_STREAM, 0) or die "socket: $!";
      setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1) or die "setsockopt: $!";
      if (bind($s, pack_sockaddr_in(8433, INADDR_ANY)) && listen($s, 1)) { print "took\n"; exit 0; }
      $tries++;
      close($s);
      select(undef, undef, undef, 0.001);
    }' >"$SQUATTED" 2>&1 &
  SQUATTER=$!
  # Its signals are its own only once it said so.
  local pause waited=0
  exec {pause}<> <(:)
  while ! [ -s "$SQUATTED" ] && [ "$waited" -lt 200 ]; do
    read -r -t 0.05 -u "$pause" _ || :
    waited=$((waited + 1))
  done
  exec {pause}>&-
}

# Has the squatter print its count of tries now, and waits until it did: a
# window it attacks lies between two such marks.
squatter_mark() {
  local lines pause waited=0
  lines=$(wc -l <"$SQUATTED")
  kill -USR1 "$SQUATTER" 2>/dev/null || return 0
  exec {pause}<> <(:)
  while [ "$(wc -l <"$SQUATTED")" -le "$lines" ] && [ "$waited" -lt 200 ]; do
    read -r -t 0.05 -u "$pause" _ || :
    waited=$((waited + 1))
  done
  exec {pause}>&-
}

# Ends the squatter; prints "yes" when it took the port, "no" when it never
# did though it tried between every two marks and before its end,
# "idle:COUNTS" when it did not (or never said it started), or what it
# printed when it failed otherwise.
stop_squatter() {
  local said counts=() previous=-1 count idle= started=
  kill "$SQUATTER" 2>/dev/null
  wait "$SQUATTER" 2>/dev/null
  while read -r said; do
    case $said in
      took) echo yes && return ;;
      started) started=yes ;;
      "tries "*) counts+=("${said#tries }") ;;
      *) echo "error:${said// /_}" && return ;;
    esac
  done <"$SQUATTED"
  for count in "${counts[@]}"; do
    [ "$count" -gt "$previous" ] || idle=yes
    previous=$count
  done
  if [ -z "$started" ] || [ "$previous" -le 0 ] || [ -n "$idle" ]; then
    echo "idle:$(IFS=,; echo "${counts[*]:-none}")"
  else
    echo no
  fi
}

respawn_ms() {
  local proc pids=() killed pause
  for proc in /proc/[0-9]*; do
    [[ $proc/exe -ef $LISTENER ]] && pids+=("${proc#/proc/}")
  done
  # The squatter's tries before the kill, and (below) between the kill and
  # the page: the window it attacks.
  squatter_mark
  [ ${#pids[@]} -gt 0 ] && kill -KILL "${pids[@]}" 2>/dev/null || { echo -; return; }
  now_ms
  killed=$NOW
  exec {pause}<> <(:)
  while now_ms && [ $((NOW - killed)) -lt "$RESPAWN_WAIT_MS" ]; do
    # A page from the killed process, still dying, would prove nothing.
    if ! [[ -e /proc/${pids[0]}/exe ]] && page_served; then
      now_ms
      echo $((NOW - killed))
      squatter_mark
      return
    fi
    read -r -t 0.05 -u "$pause" _
  done
  echo -
}

# The operator's check, run as an owner would run it; its lines go to the
# console. Sets CHECKED to its exit status and each check's verdict, as
# check=N check_NAME=VERDICT...: the host holds them against the page it
# gets through the network card.
CHECK_TIMEOUT=300
run_tesscheck() {
  local output status name verdict
  output=$(timeout --kill-after=10 "$CHECK_TIMEOUT" "$INSTALL_DIR/run/tesscheck" 2>&1)
  status=$?
  printf '%s\n' "$output" | sed 's/^/TESSVM tesscheck: /' >"$CONSOLE"
  CHECKED="check=$status"
  while read -r name verdict _; do
    case $verdict in ok | warn | fail | skip) CHECKED+=" check_$name=$verdict" ;; esac
  done <<<"$output"
}

# The probe (tests/probe, on the data disk) in the worker's place, with
# exactly what the listener hands to every worker: how many of its 13
# attempts were granted; and the listener's own bounding set and
# no_new_privs. The worker is put back (renamed into place, as an upgrade
# does) before anything else asks for the page. Sets PROBED.
PROBE=$DATA/tessprobe
probe_state() {
  local worker=$INSTALL_DIR/run/tessworker answer granted= proc bounding=- nnp=-
  for proc in /proc/[0-9]*; do
    if [[ $proc/exe -ef $LISTENER ]]; then
      bounding=$(awk '/^CapBnd:/ {print $2}' "$proc/status")
      nnp=$(awk '/^NoNewPrivs:/ {print $2}' "$proc/status")
      break
    fi
  done
  if cp -p "$worker" /run/tessvm-worker && cp "$PROBE" "$worker.probe" && mv -f "$worker.probe" "$worker"; then
    answer=$(curl -s -m 30 http://127.0.0.1:8433/ || true)
    cp -p /run/tessvm-worker "$worker.real" && mv -f "$worker.real" "$worker"
    granted=$(sed -n 's/^granted \([0-9]*\) of 13$/\1/p' <<<"$answer")
    printf '%s\n' "$answer" | sed 's/^/TESSVM probe: /' >"$CONSOLE"
  fi
  PROBED="probe=${granted:--} listener_bounding=${bounding:--} listener_nnp=${nnp:--}"
}

check_boot() {
  local boot first started served_by address respawn squatted
  read -r boot <"$STATE/boots"
  boot=$((boot + 1))
  echo "$boot" >"$STATE/boots"
  if ! watch_boot; then
    report_failure "boot=$boot stage=check tree=$(tree_state) reason=no page on the guest's loopback"
    return
  fi
  served_by=$(serving_unit)
  RC_LOCAL_DUE=yes
  boot_units_outcome
  report_state
  if ! first=$(first_boot_unit); then
    report "result=failed boot=$boot stage=check served_by=$served_by reason=the page is served but no boot unit started"
    return
  fi
  started=${first#* }
  address=${ADDRESS:-none}
  run_tesscheck
  probe_state
  # After the boot units' outcome: the restart this causes is not the boot's.
  # Another user tries to take the port all the while.
  start_squatter
  respawn=$(respawn_ms)
  squatted=$(stop_squatter)
  # watch_ms is negative when the watch began before the boot entries: then
  # the times measured are not stretched by a late start of the watch.
  report "result=ready boot=$boot stage=check served_by=$served_by started=$STARTED failed=$FAILED" \
    "waits_for=$(listener_waits_for "$served_by") tree=$(tree_state) respawn_ms=$respawn squatted=$squatted" \
    "respawned_by=$(serving_unit) restarts=$(systemctl show -p NRestarts --value tessgate.service)" \
    "firewall=$(firewall_state) $(upgrade_record) $CHECKED $PROBED" \
    "from=${first% *} service_ms=$((SERVED - started)) listening_ms=$((LISTENING - started))" \
    "watch_ms=$((BEGAN - started)) listening_uptime_ms=$LISTENING address_uptime_ms=$address uptime_ms=$SERVED"
}

if ! in_test_guest; then
  echo "[Error] guest.sh runs only inside the boot test's guest (it installs a package and reboots the machine)" >&2
  exit 1
fi

case ${1:-} in
  prepare) prepare ;;
  install) open_control; install_package; await_command ;;
  check)
    # The unit is of Type=forking and ordered before basic.target: it has
    # started, and the boot entries may start, once the watch has begun.
    exec {WATCH_BEGAN_FD}<> <(:)
    { open_control; check_boot; await_command; } &
    read -r -t 60 -u "$WATCH_BEGAN_FD" _ || echo "[Warning] guest.sh: the watch did not begin within 60s" >&2
    ;;
  *)
    echo "usage: guest.sh prepare|install|check" >&2
    exit 2
    ;;
esac
