#!/usr/bin/env bash
# Prints the path of a minimal Debian guest tree of the given release,
# making it first when the cache lacks it: debootstrap's minbase from the
# machine's own configured Debian archive, plus the parts a guest of the
# platform has (systemd as init, cron, ifupdown). Trees live outside the
# clone, under $TESS_GUEST_CACHE (/var/cache/tesskit/guests), and are only
# ever used read-only, as the lower layer of an overlay.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/debian-sources.sh

release=${1:?usage: guest-tree.sh RELEASE}
cache=${TESS_GUEST_CACHE:-/var/cache/tesskit/guests}
tree=$cache/$release
packages=systemd-sysv,cron,ifupdown

if [ ! -d "$tree" ]; then
  mirror=$(debian_mirror)
  if [ -z "$mirror" ]; then
    echo "[Error] no Debian archive is configured on this machine" >&2
    exit 1
  fi
  mkdir -p "$cache"
  # Made beside the cache entry and renamed into place only when whole, so
  # that an interrupted run never leaves a half tree that looks complete.
  work=$(mktemp -d "$cache/.$release.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  if ! debootstrap --variant=minbase --include="$packages" "$release" "$work/root" "$mirror" \
       >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log" >&2
    echo "[Error] debootstrap of $release failed" >&2
    exit 1
  fi
  # apt's downloaded packages are of no use to a guest under test.
  rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*_Packages
  mv "$work/root" "$tree"
fi
echo "$tree"
