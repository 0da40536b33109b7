#!/usr/bin/env bash
# Boots a real Debian guest under qemu for each scenario of tests/vm/scenarios,
# installs the package archive on it, checks that the page is served through
# the guest's network card, reboots the guest and checks again.
#
#   scripts/vm-test.sh ARCHIVE [SCENARIO...]
#
# ARCHIVE is the package tarball (tesskit_setup beside tesskit/). A scenario
# is a directory (a name under tests/vm/scenarios, or a path): root/ holds
# the files laid on the guest before its first network start (its rc.local,
# its network files), prepare an optional shell step run in the guest after
# they are laid (remove a file, enable a unit), append the extra kernel
# arguments, and expect what must hold: setup_status=N (the installer's exit
# status), path=rc.local or path=units (whether the guest keeps an rc.local
# beside the units that start the listener at boot),
# listener_first=yes where the listener must be ordered after neither the
# network nor the swap and listen before the guest's first address is up,
# firewall=firewalld or firewall=ufw where that firewall must guard the guest
# at every boot (else none may), install=deb where the guest installs the
# .deb found beside the archive with dpkg instead, and cuts=POINT... where the reboots are
# power cuts in upgrades instead (see tests/vm/guest.sh: staged, switched,
# end), each followed by a boot. At each boot after the install the guest
# runs tesscheck: where the page came through, its firewall and listener
# verdicts must be ok. While it kills the listener, and all through an
# upgrade cut at its end, another user's program tries to take the port:
# it must never get it. replay=yes makes the guest's /usr/local a file
# system on a log-writes device (two more disks), upgrade it after the
# install and replay the log of that upgrade to each of its flush points,
# each of which must be one build whole and serving (tests/vm/guest.sh);
# that needs tesslogreplay, which the build makes beside the archive in
# vm/. The scenarios run side by side, as many as the
# machine has processors ($TESSVM_JOBS).
# The image comes from scripts/vm-image.sh; the boots run inside a private
# network namespace, the guest on qemu's user network with restrict=on,
# reached only through a port forwarded from this namespace's loopback.
# Needs root.
set -euo pipefail

fail() { echo "[Error] vm-test: $*" >&2; exit 1; }

[ $# -ge 1 ] || fail "usage: vm-test.sh ARCHIVE [SCENARIO...]"
archive=$(realpath -e -- "$1") || fail "no archive \"$1\""
shift
# Scenarios given as paths are taken from the caller's directory.
args=()
for scenario in "$@"; do
  if [[ $scenario == */* ]]; then
    args+=("$(realpath -e -- "$scenario")") || fail "no scenario directory \"$scenario\""
  else
    args+=("$scenario")
  fi
done
set -- ${args[@]+"${args[@]}"}
cd "$(dirname "$0")/.."

lock_wait=${TESSVM_LOCK_WAIT:-1800}

# The image is made (over the network, when missing) before the test enters
# its own network namespace, where everything else happens. Its lock is held
# shared from here to the end, through the exec: no one removes the image
# while it backs this test's disks.
if [ -z "${TESSVM_INNER:-}" ]; then
  [ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, network namespace)"
  TESSVM_STARTED=$EPOCHSECONDS
  for attempt in 1 2; do
    if [ -n "${TESSVM_IMAGE:-}" ]; then
      image=$TESSVM_IMAGE
    else
      image=$(scripts/vm-image.sh) || fail "no guest image"
    fi
    exec {image_lock}>>"$image.lock"
    flock -s -w "$lock_wait" "$image_lock" ||
      fail "$image is locked for its removal for more than ${lock_wait}s ($image.lock)"
    # Its time of last use: images unused for long are removed by vm-image.sh.
    touch "$image.lock"
    [ -f "$image/base.img" ] && break
    # Removed between its making and the lock: made again, once.
    exec {image_lock}>&-
    if [ "$attempt" = 2 ] || [ -n "${TESSVM_IMAGE:-}" ]; then fail "no guest image in $image"; fi
  done
  echo "vm-test: image ready after $((EPOCHSECONDS - TESSVM_STARTED))s: $image"
  export TESSVM_IMAGE=$image TESSVM_STARTED TESSVM_INNER=1
  exec unshare --net -- scripts/vm-test.sh "$archive" "$@"
fi
[ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ] ||
  fail "refusing to boot guests in the machine's own network namespace"
ip link set lo up

image=$TESSVM_IMAGE
port=18433
# Bounds for a guest that is stuck, generous for one that is slow: under
# emulation on a loaded machine a boot takes several times its usual minute.
boot_timeout=${TESSVM_BOOT_TIMEOUT:-900}
shutdown_timeout=300
# An upgrade runs the installer (at most 600 s in the guest) before its cut.
cut_timeout=720
# A replay runs the installer, then checks each of some forty points: each
# in seconds, a few minutes at most where the listener never serves.
replay_timeout=${TESSVM_REPLAY_TIMEOUT:-3600}
network_timeout=60
stop_timeout=20
# guest.sh runs only on a kernel command line that carries this mark.
guest_mark=tessvm.guest=1

if [ $# -gt 0 ]; then
  scenarios=("$@")
else
  scenarios=()
  for dir in tests/vm/scenarios/*/; do scenarios+=("$(basename "$dir")"); done
fi

workroot=$(mktemp -d /tmp/tessvm.XXXXXX)
qemu_pid=
# TERM first, then KILL: a qemu that does not end within stop_timeout
# seconds must not hold the test.
stop_qemu() {
  local waited=0
  if [ -n "$qemu_pid" ]; then
    kill "$qemu_pid" 2>/dev/null || true
    while kill -0 "$qemu_pid" 2>/dev/null && [ "$waited" -lt "$stop_timeout" ]; do
      sleep 1
      waited=$((waited + 1))
    done
    kill -KILL "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
  fi
}
# TESSVM_KEEP=1 keeps the consoles and disks of the run for a closer look.
remove_workroot() {
  if [ -n "${TESSVM_KEEP:-}" ]; then echo "vm-test: kept $workroot"; else rm -rf "$workroot"; fi
}
# The scenarios run in subshells (below), each stopping its own qemu.
stop_scenarios() {
  local pid
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${!running[@]}"; do wait "$pid" 2>/dev/null || true; done
}
declare -A running=()
trap 'stop_scenarios; remove_workroot' EXIT
trap 'exit 130' INT TERM

expected_page=$workroot/index.html
tar -xzOf "$archive" --wildcards '*tesskit/run/web/index.html' >"$expected_page" ||
  fail "no tesskit/run/web/index.html in $archive"

# The build an upgrade goes to and back from: the archive under test with
# another name, another page and a program of its own (a comment added to
# tessclock, so that a tree of files from both builds shows), repacked as
# the build packs it (every entry root's, the top directory's own included,
# modes kept).
upgrade_archive=$workroot/tesskit-upgrade.tar.gz
upgrade_page=$workroot/upgrade-index.html
make_upgrade_archive() {
  local dir=$workroot/upgrade top
  mkdir "$dir" && tar -xzpf "$archive" -C "$dir" || return 1
  top=$(cd "$dir" && echo *)
  [ -d "$dir/$top/tesskit/run/web" ] || return 1
  mv "$dir/$top" "$dir/$top-upgrade" && chmod 755 "$dir/$top-upgrade" &&
    sed -i 's|</body>|<p>Upgrade build.</p>\n</body>|' "$dir/$top-upgrade/tesskit/run/web/index.html" &&
    echo "# Upgrade build." >>"$dir/$top-upgrade/tesskit/run/tessclock" &&
    cp "$dir/$top-upgrade/tesskit/run/web/index.html" "$upgrade_page" &&
    ! cmp -s "$upgrade_page" "$expected_page" &&
    tar --owner=0 --group=0 --numeric-owner --mode=go-w --sort=name -czf "$upgrade_archive" -C "$dir" "$top-upgrade" &&
    rm -rf "$dir"
}
make_upgrade_archive || fail "cannot make the upgrade build from $archive"
# The distribution package the build makes beside the archive.
deb=$(find "$(dirname "$archive")" -maxdepth 1 -name 'tesskit_*_amd64.deb' | sort | tail -n 1)
# The replay of a write log, built with the package (tests/vm/replay).
replay_tool=$(dirname "$archive")/vm/tesslogreplay
probe_tool=$(dirname "$archive")/vm/tessprobe
# The disk that the guest's /usr/local is made on, and its log's.
logged_disk_size=64M
log_disk_size=512M

# The data disk: the archive (and the .deb where the scenario installs
# that), guest.sh and the scenario, read-only to the guest.
make_data_disk() {
  local dir=$1 work=$2
  if [ "$expect_install" = deb ]; then
    [ -f "$deb" ] || { problem="no .deb beside $archive"; return 1; }
    mkdir -p "$work/data" && cp "$deb" "$work/data/tesskit.deb" || return 1
  fi
  if [ "$expect_replay" = yes ]; then
    [ -x "$replay_tool" ] || { problem="no $replay_tool beside $archive: build the target tesslogreplay"; return 1; }
    mkdir -p "$work/data" && cp "$replay_tool" "$work/data/" &&
      truncate -s "$logged_disk_size" "$work/logged.img" && truncate -s "$log_disk_size" "$work/log.img" || return 1
  fi
  [ -x "$probe_tool" ] || { problem="no $probe_tool beside $archive: build the target tessprobe"; return 1; }
  mkdir -p "$work/data/scenario" &&
    cp "$probe_tool" "$work/data/" &&
    cp "$archive" "$work/data/tesskit.tar.gz" &&
    cp "$upgrade_archive" "$work/data/tesskit-upgrade.tar.gz" &&
    cp tests/vm/guest.sh "$work/data/" &&
    cp -a "$dir/root" "$work/data/scenario/" &&
    { [ ! -f "$dir/prepare" ] || cp "$dir/prepare" "$work/data/scenario/"; } &&
    mkfs.ext4 -q -F -L tessdata -d "$work/data" "$work/data.img" 64M >/dev/null
}

# Boots the scenario's disk once; qemu_pid is set while it runs.
start_qemu() {
  local work=$1 boot=$2 append=$3 disks=()
  # Named for the guest (/dev/disk/by-id/virtio-NAME), whatever their order;
  # in slots of their own past the others, which keep theirs (and so their
  # names: vda, vdb, ens3).
  if [ -f "$work/log.img" ]; then
    disks=(-drive "file=$work/logged.img,format=raw,if=none,id=tesslocal" -device virtio-blk-pci,drive=tesslocal,serial=tesslocal,addr=0x10
           -drive "file=$work/log.img,format=raw,if=none,id=tesslog" -device virtio-blk-pci,drive=tesslog,serial=tesslog,addr=0x11)
  fi
  rm -f "$work/control.in" "$work/control.out"
  mkfifo "$work/control.in" "$work/control.out"
  qemu-system-x86_64 -machine pc,accel=tcg -smp 1 -m 256 -nodefaults -display none -no-reboot \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 panic=-1 $guest_mark $append" \
    -drive "file=$work/disk.qcow2,format=qcow2,if=virtio" \
    -drive "file=$work/data.img,format=raw,if=virtio,readonly=on" \
    -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$port-:8433" \
    -device virtio-net-pci,netdev=net0,addr=0x3,romfile= ${disks[@]+"${disks[@]}"} \
    -chardev "file,id=console,path=$work/console-$boot.log" -serial chardev:console \
    -chardev "pipe,id=control,path=$work/control" -serial chardev:control \
    </dev/null >"$work/qemu-$boot.log" 2>&1 &
  qemu_pid=$!
}

# The functions below report a failure by setting problem and returning 1.

# Reads the scenario's expectations into expect_status, expect_path,
# expect_listener_first, expect_firewall and cuts.
read_expectations() {
  local dir=$1 key value
  expect_status='' expect_path='' expect_listener_first=no expect_firewall=none expect_install=archive cuts=()
  expect_replay=no
  if [ ! -f "$dir/expect" ]; then
    problem="the scenario has no expect file"
    return 1
  fi
  while IFS='=' read -r key value || [ -n "$key" ]; do
    case $key in
      '' | '#'*) ;;
      setup_status) expect_status=$value ;;
      path) expect_path=$value ;;
      listener_first) expect_listener_first=$value ;;
      firewall) expect_firewall=$value ;;
      install) expect_install=$value ;;
      cuts) read -r -a cuts <<<"$value" ;;
      replay) expect_replay=$value ;;
      *)
        problem="unknown expectation \"$key\" in $dir/expect"
        return 1
        ;;
    esac
  done <"$dir/expect"
  if [[ ! $expect_status =~ ^[0-9]+$ ]] || [[ ! $expect_path =~ ^(rc\.local|units)$ ]] ||
     [[ ! $expect_listener_first =~ ^(yes|no)$ ]] || [[ ! $expect_firewall =~ ^(firewalld|ufw|none)$ ]] ||
     [[ ! $expect_install =~ ^(archive|deb)$ ]] || { [ "$expect_install" = deb ] && [ ${#cuts[@]} -gt 0 ]; } ||
     [[ ! "${cuts[*]:-}" =~ ^((staged|switched|end)( |$))*$ ]] || [[ ! $expect_replay =~ ^(yes|no)$ ]] ||
     { [ "$expect_replay" = yes ] && { [ "$expect_install" = deb ] || [ ${#cuts[@]} -gt 0 ]; }; }; then
    problem="$dir/expect must give setup_status=N and path=rc.local or path=units, and may give listener_first=yes|no, firewall=firewalld|ufw|none, install=archive|deb and (with the archive) cuts=staged|switched|end... or replay=yes"
    return 1
  fi
}

# The unit whose control group holds the listener, and the boot units that
# start, on the scenario's path. On systemd the unit is the one starter,
# rc.local or not: at the install tessinit starts the listener through it,
# and the rc.local entries defer to it at boot.
expected_serving_unit() { echo tessgate.service; }
expected_boot_units() {
  case $expect_path in
    units) echo tessswap.service,tessgate.service ;;
    rc.local) echo rc-local.service,tessswap.service,tessgate.service ;;
  esac
}

# The KEY=VALUE words of a report line into the associative array NAME.
read_fields() { # NAME LINE
  local -n fields=$1
  local words word
  fields=()
  read -r -a words <<<"$2"
  for word in "${words[@]}"; do
    [[ $word == *=* ]] && fields[${word%%=*}]=${word#*=}
  done
}

# Waits for the guest's result line of this boot into result, its fields into
# field, and compares them with what the scenario expects of this boot.
# The guest's first result line, once it is whole in the console, its line
# end written: the guest may still be writing it, and a line read before its
# end would lack its last fields (a byte after it proves nothing: a NUL is
# none to the shell). Fails while there is none.
whole_result() { # CONSOLE
  local LC_ALL=C size line
  size=$(stat -c %s "$1" 2>/dev/null) || return 1
  # sed leaves a last line that has no end without one.
  line=$(head -c "$size" "$1" | sed -n '/TESSVM result=/{s/TESSVM result=/\n&/;s/^[^\n]*\n//;p}' | head -n 1; echo .)
  line=${line%.}
  [[ $line == *$'\n' ]] || return 1
  echo "${line%$'\n'}"
}

await_result() {
  local console=$1 boot=$2 started=$SECONDS want
  while ! result=$(whole_result "$console"); do
    if ! kill -0 "$qemu_pid" 2>/dev/null; then
      problem="qemu ended before the guest reported"
      return 1
    fi
    if [ $((SECONDS - started)) -ge "$boot_timeout" ]; then
      problem="no report from the guest within ${boot_timeout}s"
      return 1
    fi
    sleep 1
  done
  result=${result%$'\r'}
  result=${result#TESSVM }
  if [[ $result != "result=ready "* ]]; then
    problem="the guest reports: $result"
    return 1
  fi
  read_fields field "$result"
  # A report of another boot is an install run again (its mark lost) or a
  # check where the install was due.
  want="boot=$boot stage=$([ "$boot" = 1 ] && echo install || echo check)"
  if [ "boot=${field[boot]:-} stage=${field[stage]:-}" != "$want" ]; then
    problem="the guest reports boot=${field[boot]:-?} stage=${field[stage]:-?} where $want was due"
    return 1
  fi
  if [ "$boot" = 1 ] && [ "${field[setup_status]:-}" != "$expect_status" ]; then
    problem="tesskit_setup exited with ${field[setup_status]:-?}, the scenario expects $expect_status"
    return 1
  fi
  want=$(expected_serving_unit "$boot")
  if [ "${field[served_by]:-}" != "$want" ]; then
    problem="the listener runs in ${field[served_by]:-?}, on the $expect_path path it must be $want"
    return 1
  fi
  if [ "${field[failed]:-}" != none ]; then
    problem="boot units failed or restarted: ${field[failed]:-?}"
    return 1
  fi
  # A page that comes through proves little where the firewall that was to
  # guard the guest is off.
  if [ "${field[firewall]:-}" != "$expect_firewall" ]; then
    problem="the firewalls on at boot $boot: ${field[firewall]:-?}, the scenario expects $expect_firewall"
    return 1
  fi
  want=$(expected_boot_units)
  if [ "$boot" != 1 ] && [ "${field[started]:-}" != "$want" ]; then
    problem="the boot started ${field[started]:-?}, on the $expect_path path it must start $want"
    return 1
  fi
  # A listener that ends is started again by its unit's keeper, which holds
  # on (the unit itself is not restarted), on every path; the time that
  # takes is a figure (respawn_ms), slow under emulation on a loaded machine.
  if [ "$boot" != 1 ] && { [[ ! ${field[respawn_ms]:-} =~ ^[0-9]+$ ]] || [ "${field[respawned_by]:-}" != tessgate.service ] ||
                             [ "${field[restarts]:-}" != 0 ]; }; then
    problem="the killed listener served again after ${field[respawn_ms]:-?} ms, in ${field[respawned_by]:-?}, its unit restarted ${field[restarts]:-?} times: wanted in tessgate.service, by its keeper, the unit not restarted"
    return 1
  fi
  # Another user's program tried to take the port from before the kill until
  # the page came back: the port is never free, not even while systemd
  # restarts the listener.
  if [ "$boot" != 1 ] && [ "${field[squatted]:-}" != no ]; then
    problem="another user's program trying to take port 8433 while the listener was killed and restarted: ${field[squatted]:-?}"
    return 1
  fi
  # Whatever the listener starts holds no power a local user lacks: the
  # probe in the worker's place is refused all 13 of its attempts; the
  # listener keeps CAP_SETGID and CAP_SETUID at most, with no new privileges.
  if [ "${field[probe]:-}" != 0 ] || [[ ! ${field[listener_bounding]:-} =~ ^[0-9a-f]+$ ]] ||
     [ $((16#${field[listener_bounding]} & ~16#c0)) != 0 ] || [ "${field[listener_nnp]:-}" != 1 ]; then
    problem="boot $boot: the probe in the worker's place was granted ${field[probe]:-?} of 13; the listener's bounding set ${field[listener_bounding]:-?}, no_new_privs ${field[listener_nnp]:-?}"
    return 1
  fi
  # Every file of the installation is one build's, whole, after any boot.
  if [ "$boot" != 1 ] && [[ ! ${field[tree]:-} =~ ^(tesskit|tesskit-upgrade)$ ]]; then
    problem="the installation is not one build whole: ${field[tree]:-?}"
    return 1
  fi
  # The listener needs neither the network nor the swap file: started after
  # either, it would be late at every boot. Where the scenario does not
  # expect that of its path, the order is only reported.
  if [ "$boot" != 1 ] && [ "$expect_listener_first" = yes ]; then
    if [ "${field[waits_for]:-}" != none ]; then
      problem="the listener is started after ${field[waits_for]:-?}"
      return 1
    fi
    if [[ ! ${field[address_uptime_ms]:-} =~ ^[0-9]+$ ]] || [[ ! ${field[listening_uptime_ms]:-} =~ ^[0-9]+$ ]] ||
       [ "${field[listening_uptime_ms]}" -ge "${field[address_uptime_ms]}" ]; then
      problem="the listener listened at ${field[listening_uptime_ms]:-?} ms, not before the first address (${field[address_uptime_ms]:-?} ms)"
      return 1
    fi
  fi
}

# The page through the forwarded port, that is through the guest's network
# card: the build's under test, or, once an upgrade began, either build's.
# Sets served_build.
check_page() {
  local page=$1 upgraded=$2 started=$SECONDS
  while [ $((SECONDS - started)) -lt "$network_timeout" ]; do
    if curl -sf --max-time 10 -o "$page" "http://127.0.0.1:$port/"; then
      if cmp -s "$page" "$expected_page"; then served_build=tesskit; return 0; fi
      if [ "$upgraded" = yes ] && cmp -s "$page" "$upgrade_page"; then served_build=tesskit-upgrade; return 0; fi
      problem="the page served differs from web/index.html"
      [ "$upgraded" = no ] || problem+=" and from the upgrade build's"
      return 1
    fi
    sleep 1
  done
  problem="no page through the guest's network within ${network_timeout}s"
  return 1
}

# Sends COMMAND to the guest on its control line and waits at most LIMIT
# seconds for qemu to end (-no-reboot: a reboot or a power cut ends it).
# BEFORE and LATE tell the problem when qemu was gone already or is not by
# then. The command goes into the pipe that qemu reads through a descriptor
# opened for reading and writing, which never waits for a reader: a qemu
# that has already ended cannot hold the test here.
command_until_qemu_ends() { # WORK COMMAND LIMIT BEFORE LATE
  local started=$SECONDS control
  if ! kill -0 "$qemu_pid" 2>/dev/null; then
    problem="qemu ended before it was asked to $4"
    return 1
  fi
  exec {control}<>"$1/control.in"
  echo "$2" >&"$control"
  exec {control}>&-
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ $((SECONDS - started)) -ge "$3" ]; then
      problem=$5
      return 1
    fi
    sleep 1
  done
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
}

# Only a guest that took the reboot command and whose kernel restarted
# counts as rebooted.
reboot_guest() {
  local work=$1 console=$2
  command_until_qemu_ends "$work" reboot "$shutdown_timeout" "reboot the guest" \
    "the guest did not reboot within ${shutdown_timeout}s" || return 1
  if ! grep -aq 'TESSVM command=reboot' "$console" || ! grep -aq 'reboot: Restarting system' "$console"; then
    problem="qemu ended without the guest taking the reboot command and restarting"
    return 1
  fi
}

# Sends an upgrade to the guest and waits for the power cut at POINT, which
# ends qemu (-no-reboot). The cut counts only when the guest reports it at
# that point and its kernel took the reset.
cut_power() {
  local work=$1 console=$2 point=$3
  command_until_qemu_ends "$work" "upgrade $point" "$cut_timeout" "upgrade the guest" \
    "no power cut within ${cut_timeout}s of the upgrade's start" || return 1
  if ! grep -aq "TESSVM cut=$point " "$console" || ! grep -aq 'sysrq: Resetting' "$console"; then
    problem="qemu ended without the guest cutting its power at $point of the upgrade: $(grep -a -o 'TESSVM cut=.*' "$console" | tr -d '\r')"
    return 1
  fi
}

# Asks the guest to upgrade with its /usr/local logged and to replay the
# log to each flush point of the upgrade, and judges its report, which ends
# the boot (the guest powers off): every point one build whole and serving,
# the installation the build under test at the first mark and the upgrade's
# at the last, whose installer exited with the scenario's status. Sets
# replay_summary.
declare -A replayed
replay_upgrade() {
  local work=$1 console=$2 line flushed
  command_until_qemu_ends "$work" replay "$replay_timeout" "replay an upgrade" \
    "the upgrade and its replay did not end within ${replay_timeout}s" || return 1
  line=$(grep -a -m1 -o 'TESSVM replay result=.*' "$console" | tr -d '\r')
  read_fields replayed "${line#TESSVM replay }"
  if [ "${replayed[result]:-}" != ready ]; then
    problem="the replay of the upgrade: ${line:-no report from the guest}"
    return 1
  fi
  if [ "${replayed[failed]:-}" != 0 ]; then
    problem="${replayed[failed]:-?} of ${replayed[points]:-?} flush points of the upgrade are not one build whole and serving, the first: $(grep -a -m1 -o "TESSVM replay point=${replayed[first_failed]:-} .*" "$console" | tr -d '\r')"
    return 1
  fi
  if [[ ! ${replayed[points]:-} =~ ^[0-9]+$ ]] || [ "${replayed[points]}" -lt 2 ] ||
     [ "${replayed[upgrade-start]:-}" != tesskit ] || [ "${replayed[upgrade-end]:-}" != "${replayed[upgrade_to]:-}" ] ||
     [ "${replayed[upgrade_to]:-}" != tesskit-upgrade ] || [ "${replayed[upgrade_status]:-}" != "$expect_status" ]; then
    problem="the replay of the upgrade to ${replayed[upgrade_to]:-?} (status ${replayed[upgrade_status]:-?}, wanted $expect_status) found ${replayed[upgrade-start]:-?} at its start and ${replayed[upgrade-end]:-?} at its end, in ${replayed[points]:-?} points"
    return 1
  fi
  # The two marks alone make two points: an upgrade whose flushes and FUA
  # writes were not among them was not replayed at all.
  flushed=$(grep -a -E 'TESSVM replay point=[0-9]+ entry=[0-9]+ flags=[a-z,]*(flush|fua)' "$console" | grep -a -c -v ' mark=' || :)
  if [ "$flushed" -lt 1 ]; then
    problem="the replay of the upgrade visited no flush or FUA write between its marks (${replayed[points]} points)"
    return 1
  fi
  replay_summary="replayed to ${replayed[points]} flush points ($flushed flushes or FUA writes), each whole and serving"
}

# What the boot after a power cut at POINT (or "-" after none) must show:
# the page served is the build the installation's tree is; after a cut at
# the end, the upgrade's status (written to the disk before the cut) is the
# scenario's and its build serves; after a cut while it ran, its record says
# it was running, and either build may serve.
judge_upgrade() { # POINT
  [ "$served_build" = "${field[tree]:-$served_build}" ] || {
    problem="the page served is the $served_build build's, the installation is ${field[tree]:-?}"
    return 1
  }
  case $1 in
    -) ;;
    end)
      if [ "${field[upgrade_status]:-}" != "$expect_status" ] || [ "${field[tree]:-}" != "${field[upgrade_to]:-}" ]; then
        problem="after a cut at the end of the upgrade to ${field[upgrade_to]:-?} (status ${field[upgrade_status]:-?}, wanted $expect_status) the installation is ${field[tree]:-?}"
        return 1
      fi
      if [ "${field[upgrade_squatted]:-}" != no ]; then
        problem="another user's program trying to take port 8433 all through the upgrade: ${field[upgrade_squatted]:-?}"
        return 1
      fi
      ;;
    *)
      if [ "${field[upgrade_status]:-}" != running ]; then
        problem="after a cut while the upgrade ran its record says status ${field[upgrade_status]:-?}"
        return 1
      fi
      ;;
  esac
}

# The operator's check, run in the guest at each boot after the install,
# must agree with the page the host got through the network card: neither
# its firewall nor its listener verdict may be a failure, and it must have
# run to the end (0 all ok, 2 warnings only, 1 a failure).
judge_check() { # BOOT
  [ "$1" != 1 ] || return 0
  if [ "${field[check_firewall]:-}" != ok ] || [ "${field[check_listener]:-}" != ok ] ||
     [[ ! ${field[check]:-} =~ ^[012]$ ]]; then
    problem="the page came through the network card, but tesscheck (status ${field[check]:-?}) says firewall ${field[check_firewall]:-?}, listener ${field[check_listener]:-?}"
    return 1
  fi
}

# The figures of a boot's report worth a line in the summary.
boot_figures() {
  local key figures=()
  for key in setup_status served_by from service_ms listening_ms watch_ms listening_uptime_ms \
    address_uptime_ms waits_for tree respawn_ms squatted firewall upgrade_to upgrade_status upgrade_squatted install_to_page_ms check \
    check_firewall probe listener_bounding; do
    [ -n "${field[$key]:-}" ] && figures+=("$key=${field[$key]}")
  done
  echo "${figures[*]}"
}

# The boots of one scenario: install at the first, check after the reboot,
# or after each power cut the scenario asks for. Sets summary; on a failure
# shows the console of that boot.
run_scenario() {
  local dir=$1 name work append boot started ends upgraded=no cut_before=-
  if [[ $dir != /* ]]; then dir=tests/vm/scenarios/$dir; fi
  name=$(basename "$dir")
  work=$workroot/$name
  summary="$name:"
  if [ ! -d "$dir/root" ]; then
    summary+=" FAILED: no such scenario"
    return 1
  fi
  if ! read_expectations "$dir"; then
    summary+=" FAILED: $problem"
    return 1
  fi
  append=$(cat "$dir/append" 2>/dev/null || true)
  problem=
  if ! mkdir -p "$work" || ! make_data_disk "$dir" "$work" ||
     ! qemu-img create -q -f qcow2 -b "$image/base.img" -F raw "$work/disk.qcow2"; then
    summary+=" FAILED: cannot make the guest's disks${problem:+: $problem}"
    return 1
  fi
  # How each boot ends: a reboot, or a power cut in an upgrade; the last
  # boot is only checked.
  if [ "$expect_replay" = yes ]; then
    ends=(replay)
  elif [ ${#cuts[@]} -gt 0 ]; then
    ends=("${cuts[@]}" -)
  else
    ends=(reboot -)
  fi
  for ((boot = 1; boot <= ${#ends[@]}; boot++)); do
    started=$SECONDS
    start_qemu "$work" "$boot" "$append"
    if ! await_result "$work/console-$boot.log" "$boot" || ! check_page "$work/page" "$upgraded" ||
       ! judge_check "$boot" || ! judge_upgrade "$cut_before" || ! end_boot "$work" "$work/console-$boot.log" "${ends[boot - 1]}"; then
      echo "---- console of boot $boot (last 80 lines; the guest's reports are the TESSVM lines) ----"
      tail -n 80 "$work/console-$boot.log" | tr -d '\r'
      echo "----"
      sed 's/^/qemu: /' "$work/qemu-$boot.log"
      stop_qemu
      summary+=" FAILED at boot $boot: $problem"
      return 1
    fi
    summary+=" boot $boot served $served_build after $((SECONDS - started))s ($(boot_figures))"
    cut_before=-
    case ${ends[boot - 1]} in
      reboot | -) summary+=";" ;;
      replay) summary+=", $replay_summary;" ;;
      *)
        summary+=", power cut when the upgrade was ${ends[boot - 1]};"
        upgraded=yes
        cut_before=${ends[boot - 1]}
        ;;
    esac
  done
  stop_qemu
  summary+=" passed"
}

# Ends a boot: "reboot", a power cut at an upgrade's point, the replay of an
# upgrade, or "-" (the last).
end_boot() { # WORK CONSOLE END
  case $3 in
    -) ;;
    reboot) reboot_guest "$1" "$2" ;;
    replay) replay_upgrade "$1" "$2" ;;
    *) cut_power "$1" "$2" "$3" ;;
  esac
}

# One scenario in a subshell of its own, with its own forwarded port: its
# report and summary go to files that the loop below prints once it ended.
run_in_background() { # INDEX SCENARIO
  local status=0
  port=$((port + $1))
  trap 'stop_qemu' EXIT
  trap 'exit 143' INT TERM
  run_scenario "$2" >"$workroot/report-$1" 2>&1 || status=1
  echo "$summary" >"$workroot/summary-$1"
  exit "$status"
}

# Each guest is one emulated processor: as many run side by side as the
# machine has processors ($TESSVM_JOBS to choose).
jobs_max=${TESSVM_JOBS:-$(nproc)}
declare -A field
passed=0
failed=0
summaries=()
finish_one() {
  local pid index status=0
  wait -n -p pid "${!running[@]}" || status=$?
  index=${running[$pid]}
  unset "running[$pid]"
  echo "vm-test: scenario ${scenarios[index]}"
  cat "$workroot/report-$index"
  summary=$(cat "$workroot/summary-$index" 2>/dev/null || echo "${scenarios[index]}: FAILED: the scenario's run ended without a summary")
  if [ "$status" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  echo "$summary"
  summaries+=("$summary")
}
for index in "${!scenarios[@]}"; do
  while [ "${#running[@]}" -ge "$jobs_max" ]; do finish_one; done
  run_in_background "$index" "${scenarios[index]}" &
  running[$!]=$index
done
while [ "${#running[@]}" -gt 0 ]; do finish_one; done
echo "vm-test: summary"
printf '  %s\n' "${summaries[@]}"
echo "vm-test: whole test $((EPOCHSECONDS - ${TESSVM_STARTED:-$EPOCHSECONDS}))s"
echo "vm-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
