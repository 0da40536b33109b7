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
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/debian-sources.sh

release=bookworm
packages=systemd-sysv,udev,linux-image-amd64,ifupdown,isc-dhcp-client,iproute2,cron,curl,e2fsprogs,kmod
image_size=3G
cache=${TESSVM_CACHE:-/var/cache/tesskit/vm}
overlay=tests/vm/image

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
flock 9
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
if ! INITRD=No in_private_mounts debootstrap --variant=minbase --include="$packages" \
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

rm -f "$tree"/boot/initrd.img-*
if ! in_private_mounts sh -c 'mount -t proc proc "$1/proc" && chroot "$1" update-initramfs -c -k all' \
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
# Images of earlier recipes are of no further use.
find "$cache" -mindepth 1 -maxdepth 1 -type d -name "$release-*" ! -path "$image" -exec rm -rf {} +
echo "vm-image: made $image" >&2
echo "$image"
