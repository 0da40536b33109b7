#!/usr/bin/env bash
# Boots a real Debian guest under qemu for each scenario of tests/vm/scenarios,
# installs the package archive on it, checks that the page is served through
# the guest's network card, reboots the guest and checks again.
#
#   scripts/vm-test.sh ARCHIVE [SCENARIO...]
#
# ARCHIVE is the package tarball (tesskit_setup beside tesskit/). A scenario
# is a directory: root/ holds the files laid on the guest before its first
# network start (its rc.local, its interfaces file), append the extra kernel
# arguments. The image comes from scripts/vm-image.sh; the boots run inside a
# private network namespace, the guest on qemu's user network with
# restrict=on, reached only through a port forwarded from this namespace's
# loopback. Needs root.
set -euo pipefail

fail() { echo "[Error] vm-test: $*" >&2; exit 1; }

[ $# -ge 1 ] || fail "usage: vm-test.sh ARCHIVE [SCENARIO...]"
archive=$(realpath -e -- "$1") || fail "no archive \"$1\""
shift
cd "$(dirname "$0")/.."

# The image is made (over the network, when missing) before the test enters
# its own network namespace, where everything else happens.
if [ -z "${TESSVM_IMAGE:-}" ]; then
  [ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, network namespace)"
  TESSVM_STARTED=$EPOCHSECONDS
  TESSVM_IMAGE=$(scripts/vm-image.sh)
  echo "vm-test: image ready after $((EPOCHSECONDS - TESSVM_STARTED))s: $TESSVM_IMAGE"
  export TESSVM_IMAGE TESSVM_STARTED
  exec unshare --net -- scripts/vm-test.sh "$archive" "$@"
fi
[ "$(readlink /proc/self/ns/net)" != "$(readlink /proc/1/ns/net)" ] ||
  fail "refusing to boot guests in the machine's own network namespace"
ip link set lo up

image=$TESSVM_IMAGE
port=18433
boot_timeout=${TESSVM_BOOT_TIMEOUT:-300}
shutdown_timeout=120
network_timeout=30

if [ $# -gt 0 ]; then
  scenarios=("$@")
else
  scenarios=()
  for dir in tests/vm/scenarios/*/; do scenarios+=("$(basename "$dir")"); done
fi

workroot=$(mktemp -d /tmp/tessvm.XXXXXX)
qemu_pid=
stop_qemu() {
  if [ -n "$qemu_pid" ]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
  fi
}
# TESSVM_KEEP=1 keeps the consoles and disks of the run for a closer look.
remove_workroot() {
  if [ -n "${TESSVM_KEEP:-}" ]; then echo "vm-test: kept $workroot"; else rm -rf "$workroot"; fi
}
trap 'stop_qemu; remove_workroot' EXIT

expected_page=$workroot/index.html
tar -xzOf "$archive" --wildcards '*tesskit/run/web/index.html' >"$expected_page" ||
  fail "no tesskit/run/web/index.html in $archive"

# The data disk: the archive, guest.sh and the scenario, read-only to the guest.
make_data_disk() {
  local scenario=$1 work=$2
  mkdir -p "$work/data/scenario" &&
    cp "$archive" "$work/data/tesskit.tar.gz" &&
    cp tests/vm/guest.sh "$work/data/" &&
    cp -a "tests/vm/scenarios/$scenario/root" "$work/data/scenario/" &&
    mkfs.ext4 -q -F -L tessdata -d "$work/data" "$work/data.img" 64M >/dev/null
}

# Boots the scenario's disk once; qemu_pid is set while it runs.
start_qemu() {
  local work=$1 boot=$2 append=$3
  rm -f "$work/control.in" "$work/control.out"
  mkfifo "$work/control.in" "$work/control.out"
  qemu-system-x86_64 -machine pc,accel=tcg -smp 1 -m 256 -nodefaults -display none -no-reboot \
    -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 panic=-1 $append" \
    -drive "file=$work/disk.qcow2,format=qcow2,if=virtio" \
    -drive "file=$work/data.img,format=raw,if=virtio,readonly=on" \
    -netdev "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:$port-:8433" \
    -device virtio-net-pci,netdev=net0,addr=0x3,romfile= \
    -chardev "file,id=console,path=$work/console-$boot.log" -serial chardev:console \
    -chardev "pipe,id=control,path=$work/control" -serial chardev:control \
    </dev/null >"$work/qemu-$boot.log" 2>&1 &
  qemu_pid=$!
}

# The functions below report a failure by setting problem and returning 1.

# Waits for the guest's result line of this boot into result.
await_result() {
  local console=$1 started=$SECONDS
  while ! result=$(grep -a -m1 -o 'TESSVM result=.*' "$console" 2>/dev/null); do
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
  if [[ $result != "TESSVM result=ready"* ]]; then
    problem="the guest reports: ${result#TESSVM }"
    return 1
  fi
}

# The page through the forwarded port, that is through the guest's network card.
check_page() {
  local page=$1 started=$SECONDS
  while [ $((SECONDS - started)) -lt "$network_timeout" ]; do
    if curl -sf --max-time 10 -o "$page" "http://127.0.0.1:$port/"; then
      cmp -s "$page" "$expected_page" && return 0
      problem="the page served differs from web/index.html"
      return 1
    fi
    sleep 1
  done
  problem="no page through the guest's network within ${network_timeout}s"
  return 1
}

# Asks the guest to reboot and waits for qemu to end (-no-reboot).
reboot_guest() {
  local started=$SECONDS
  echo reboot >"$1/control.in"
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if [ $((SECONDS - started)) -ge "$shutdown_timeout" ]; then
      problem="the guest did not reboot within ${shutdown_timeout}s"
      return 1
    fi
    sleep 1
  done
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
}

# Two boots of one scenario: install at the first, check after the reboot.
# Sets summary; on a failure shows the console of that boot.
run_scenario() {
  local scenario=$1 work=$workroot/$1 append boot started
  summary="$scenario:"
  if [ ! -d "tests/vm/scenarios/$scenario/root" ]; then
    summary+=" FAILED: no such scenario"
    return 1
  fi
  append=$(cat "tests/vm/scenarios/$scenario/append" 2>/dev/null || true)
  if ! mkdir -p "$work" || ! make_data_disk "$scenario" "$work" ||
     ! qemu-img create -q -f qcow2 -b "$image/base.img" -F raw "$work/disk.qcow2"; then
    summary+=" FAILED: cannot make the guest's disks"
    return 1
  fi
  for boot in 1 2; do
    started=$SECONDS
    start_qemu "$work" "$boot" "$append"
    if ! await_result "$work/console-$boot.log" || ! check_page "$work/page" ||
       { [ "$boot" = 1 ] && ! reboot_guest "$work"; }; then
      echo "---- console of boot $boot (last 80 lines; the guest's reports are the TESSVM lines) ----"
      tail -n 80 "$work/console-$boot.log" | tr -d '\r'
      echo "----"
      sed 's/^/qemu: /' "$work/qemu-$boot.log"
      stop_qemu
      summary+=" FAILED at boot $boot: $problem"
      return 1
    fi
    summary+=" boot $boot served after $((SECONDS - started))s (${result#TESSVM result=ready boot="$boot" });"
  done
  stop_qemu
  summary+=" passed"
}

passed=0
failed=0
summaries=()
for scenario in "${scenarios[@]}"; do
  echo "vm-test: scenario $scenario"
  if run_scenario "$scenario"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  echo "$summary"
  summaries+=("$summary")
done
echo "vm-test: summary"
printf '  %s\n' "${summaries[@]}"
echo "vm-test: whole test $((EPOCHSECONDS - ${TESSVM_STARTED:-$EPOCHSECONDS}))s"
echo "vm-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
