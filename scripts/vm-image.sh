#!/usr/bin/env bash
# Prints the directory of a bootable Debian guest image (base.img, an ext4
# raw disk; vmlinuz and initrd.img, the kernel and initrd of its tree),
# making it first when the cache lacks it. Made from Debian's packages
# only: debootstrap from the machine's own configured Debian archive, the
# tree turned into an image by mkfs.ext4 -d (no loop device needed), with
# the files of tests/vm/image laid over it. Images live outside the clone,
# under $TESSVM_CACHE (/var/cache/tesskit/vm), one directory per version of
# their recipe (this script and tests/vm/image), built aside and renamed
# into place only when whole.
#
# Locks: $cache/.lock is held exclusively while an image is made, so that two
# builders never make the same one; each image has its own IMAGE.lock, which
# a test holds shared for as long as the image is the backing file of its
# disks (scripts/vm-test.sh), and which an image's removal must hold
# exclusively. Images of other recipes go only once no one has used them for
# a day and no one holds their lock.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/debian-sources.sh

release=bookworm
# libpam-systemd: firewalld's polkitd needs a logind, a virtual package that
# debootstrap does not resolve.
packages=systemd-sysv,udev,linux-image-amd64,ifupdown,isc-dhcp-client,iproute2,cron,curl,e2fsprogs,kmod,netplan.io,firewalld,libpam-systemd,ufw,dmsetup
image_size=3G
cache=${TESSVM_CACHE:-/var/cache/tesskit/vm}
overlay=tests/vm/image
lock_wait=${TESSVM_LOCK_WAIT:-1800}
debootstrap_limit=1800
# Unused for this long, an image of another recipe is of no further use.
stale_minutes=1440

fail() { echo "[Error] vm-image: $*" >&2; exit 1; }

recipe=$( (sha256sum scripts/vm-image.sh; cd "$overlay" && find . -type f -print0 | sort -z |
           xargs -0 sha256sum) | sha256sum | cut -c1-12)
image=$cache/$release-$recipe

if [ -f "$image/base.img" ]; then
  echo "$image"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || fail "making the image needs root (debootstrap, chroot)"
mkdir -p "$cache"
# One builder at a time; a second one waits and then finds the image made.
exec 9>"$cache/.lock"
flock -w "$lock_wait" 9 ||
  fail "another image is being made in $cache for more than ${lock_wait}s (lock $cache/.lock)"
if [ -f "$image/base.img" ]; then
  echo "$image"
  exit 0
fi

mirror=$(debian_mirror)
[ -n "$mirror" ] || fail "no Debian archive is configured on this machine"

work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf --one-file-system "$work"' EXIT
tree=$work/tree
log=$work/build.log
echo "vm-image: building the $release guest image in $image (several minutes)" >&2

# Inside a private mount namespace, whatever debootstrap or the chroot
# leaves mounted goes away with it, never under the tree that is removed.
in_private_mounts() { unshare --mount --propagation private "$@"; }

# INITRD=No: the kernel's packages leave the initrd to the one
# update-initramfs below, made once the list of its modules is in place.
if ! INITRD=No in_private_mounts timeout "$debootstrap_limit" debootstrap --variant=minbase --include="$packages" \
     "$release" "$tree" "$mirror" >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  fail "debootstrap of $release failed"
fi

cp -r --no-preserve=ownership "$overlay/." "$tree/"
mkdir -p "$tree/mnt/tessdata"
tr -d - </proc/sys/kernel/random/uuid >"$tree/etc/machine-id"
systemctl --root="$tree" --quiet enable tessvm-prepare.service tessvm-install.service tessvm-check.service
# Nothing outside the guest is reachable: jobs that would fetch stay off.
systemctl --root="$tree" --quiet mask apt-daily.timer apt-daily-upgrade.timer
# The firewalls are there for the scenarios whose prepare step turns one on,
# as an administrator would; the packages enable them, every other scenario
# boots with neither.
systemctl --root="$tree" --quiet disable firewalld.service ufw.service

rm -f "$tree"/boot/initrd.img-*
if ! in_private_mounts timeout 600 sh -c 'mount -t proc proc "$1/proc" && chroot "$1" update-initramfs -c -k all' \
     initramfs "$tree" >>"$log" 2>&1; then
  tail -n 30 "$log" >&2
  fail "update-initramfs in the guest tree failed"
fi

mkdir "$work/image"
kernels=("$tree"/boot/vmlinuz-*)
if [ ${#kernels[@]} -ne 1 ] || [ ! -f "${kernels[0]}" ]; then
  fail "expected one kernel in the tree, found: ${kernels[*]}"
fi
version=${kernels[0]##*/vmlinuz-}
cp "${kernels[0]}" "$work/image/vmlinuz"
cp "$tree/boot/initrd.img-$version" "$work/image/initrd.img"

rm -rf "$tree"/var/cache/apt/archives/*.deb "$tree"/var/lib/apt/lists/*_Packages
if ! mkfs.ext4 -q -F -L tessroot -d "$tree" "$work/image/base.img" "$image_size" >>"$log" 2>&1; then
  tail -n 30 "$log" >&2
  fail "mkfs.ext4 -d of the guest tree failed"
fi

mv -T "$work/image" "$image"
touch "$image.lock"

# Another checkout's test may be booting an image of another recipe right
# now: an image goes only when its lock has not been touched by a test for a
# day and can be taken at once. Images without a lock file are left alone.
for old in "$cache/$release"-*.lock; do
  [ -f "$old" ] && [ "$old" != "$image.lock" ] || continue
  [ -n "$(find "$old" -maxdepth 0 -mmin +"$stale_minutes")" ] || continue
  flock -n -x "$old" sh -c 'rm -rf --one-file-system "$1" && rm -f "$2"' remove "${old%.lock}" "$old" ||
    echo "vm-image: $(basename "${old%.lock}") is in use, left in place" >&2
done
echo "vm-image: made $image" >&2
echo "$image"
