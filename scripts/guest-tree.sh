#!/usr/bin/env bash
# Prints the path of a minimal Debian guest tree of the given release,
# making it first when the cache lacks it: debootstrap's minbase from the
# machine's own configured Debian archive, plus the parts a guest of the
# platform has (systemd as init, cron, ifupdown). RELEASE-sysv is the same
# guest with sysvinit's init instead of systemd. Trees live outside the
# clone, under $TESS_GUEST_CACHE (/var/cache/tesskit/guests), and are only
# ever used read-only, as the lower layer of an overlay.
#
# Locks: CACHE/.RELEASE.lock is held exclusively while the tree is made, so
# that two makers of one release never meet (the second waits, then finds
# the tree), and shared by a test for as long as it uses the tree
# (scripts/guest-test.sh); whoever removes a tree must hold it exclusively.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/debian-sources.sh

release=${1:?usage: guest-tree.sh RELEASE}
cache=${TESS_GUEST_CACHE:-/var/cache/tesskit/guests}
tree=$cache/$release
suite=$release packages=systemd-sysv,cron,ifupdown later=
case $release in
  # debootstrap takes the first of alternatives and does not order a
  # pre-dependency: cron of Debian 13, which wants systemd or a sysusers,
  # fails it beside sysvinit. apt installs it afterwards.
  *-sysv) suite=${release%-sysv} packages=sysvinit-core,ifupdown later=cron ;;
esac
lock_wait=${TESS_GUEST_LOCK_WAIT:-1800}
debootstrap_limit=1800

fail() { echo "[Error] guest-tree: $*" >&2; exit 1; }

if [ ! -d "$tree" ]; then
  mkdir -p "$cache"
  exec 9>>"$cache/.$release.lock"
  flock -w "$lock_wait" 9 ||
    fail "the $release tree is being made or used by another run for more than ${lock_wait}s ($cache/.$release.lock)"
fi
if [ ! -d "$tree" ]; then
  mirror=$(debian_mirror)
  [ -n "$mirror" ] || fail "no Debian archive signed by a Debian archive key is configured on this machine"
  # Made beside the cache entry and renamed into place only when whole, so
  # that an interrupted run never leaves a half tree that looks complete.
  work=$(mktemp -d "$cache/.$release.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  if ! timeout "$debootstrap_limit" debootstrap --variant=minbase --include="$packages" "$suite" "$work/root" \
       "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log" >&2
    fail "debootstrap of $release failed (or took more than ${debootstrap_limit}s)"
  fi
  if [ -n "$later" ] && ! timeout "$debootstrap_limit" chroot "$work/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
       DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $later >>"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log" >&2
    fail "installing $later in the $release tree failed"
  fi
  # apt's downloaded packages are of no use to a guest under test.
  rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*_Packages
  # -T: a tree that is there already is never entered, whatever happened.
  mv -T "$work/root" "$tree"
fi
echo "$tree"
