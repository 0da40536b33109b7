#!/usr/bin/env bash
# Makes the distribution packages from the staged package directory (the
# build's stage/: tesskit_setup beside tesskit/):
#   make-packages.sh deb|rpm STAGE OUT_DIR VERSION
# Both hold the same tree: the programs in /usr/lib/tesskit (the maintainer
# scripts make /usr/local/tesskit a link to it), the settings
# /etc/tesskit/webserver.cfg.ini and the logs /var/log/tesskit, reached from
# run/ through links where the programs look for them. The .deb ships the
# default settings under /usr/share/tesskit, copied only when missing; the
# .rpm ships them as a noreplace configuration file.
set -euo pipefail

kind=$1 stage=$2 out=$3 version=$4
dist=$(cd "$(dirname "$0")" && pwd)
# Two builds of one commit give the same bytes: every time inside is the
# commit's, every mode and order set here, whatever the builder's umask,
# locale or time zone.
SOURCE_DATE_EPOCH=$("$dist/source-date-epoch.sh" "$dist/../..")
export SOURCE_DATE_EPOCH LC_ALL=C TZ=UTC
umask 022

root=$(mktemp -d)
top=$root.rpmbuild
trap 'rm -rf "$root" "$top"' EXIT

stage_tree() {
  local lib=$root/usr/lib/tesskit
  install -d -m 755 "$root/usr/lib" "$root/usr/share/tesskit" "$root/usr/share/doc/tesskit"
  cp -R "$stage/tesskit" "$lib"
  # Logs a run of the staged programs left are not the package's.
  rm -rf "$lib/run/run_logs"
  install -m 755 "$stage/tesskit_setup" "$dist/tesspkg" "$lib/"
  mv "$lib/run/webserver.cfg.ini" "$root/usr/share/tesskit/webserver.cfg.ini"
  ln -s /etc/tesskit/webserver.cfg.ini "$lib/run/webserver.cfg.ini"
  ln -s /var/log/tesskit "$lib/run/run_logs"
  install -m 644 "$dist/copyright" "$root/usr/share/doc/tesskit/copyright"
  # The manual pages where man finds them, the check where operators type it.
  install -d -m 755 "$root/usr/share/man/man8" "$root/usr/sbin"
  for page in "$stage"/man/man8/*.8; do gzip -9n <"$page" >"$root/usr/share/man/man8/${page##*/}.gz"; done
  ln -s ../lib/tesskit/run/tesscheck "$root/usr/sbin/tesscheck"
  # Whatever the builder's umask: written by root alone, read by all.
  chmod -R u+rwX,go+rX,go-w "$root"
}

# Every entry at the commit's time, once the tree is whole.
stamp_tree() { find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +; }

make_deb() {
  local arch size
  arch=$(dpkg --print-architecture)
  gzip -9n <"$dist/deb/changelog" >"$root/usr/share/doc/tesskit/changelog.gz"
  chmod 644 "$root/usr/share/doc/tesskit/changelog.gz"
  install -d -m 755 "$root/usr/share/lintian/overrides"
  install -m 644 "$dist/deb/lintian-overrides" "$root/usr/share/lintian/overrides/tesskit"
  install -d -m 755 "$root/DEBIAN"
  # As dpkg-gencontrol counts it (KiB a file, rounded up; 1 any other
  # entry), not by the file system's sizes of directories.
  size=$(find "$root" -mindepth 1 -path "$root/DEBIAN" -prune -o -printf '%y %s\n' |
    awk '{ k += $1 == "f" ? int(($2 + 1023) / 1024) : 1 } END { print k }')
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" "$dist/deb/control.in" >"$root/DEBIAN/control"
  install -m 755 "$dist/deb/postinst" "$dist/deb/prerm" "$dist/deb/postrm" "$root/DEBIAN/"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 644 "$root/DEBIAN/md5sums"
  stamp_tree
  # One thread: xz's output with several differs from its output with one.
  dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" "$out/tesskit_${version}_$arch.deb" >/dev/null
  echo "$out/tesskit_${version}_$arch.deb"
}

make_rpm() {
  install -d -m 755 "$root/etc/tesskit" "$root/var/log/tesskit"
  install -m 644 "$root/usr/share/tesskit/webserver.cfg.ini" "$root/etc/tesskit/webserver.cfg.ini"
  mkdir -p "$top"
  stamp_tree
  rpmbuild --quiet -bb "$dist/rpm/tesskit.rpmbuild" --define "_topdir $top" --define "tess_version $version" \
    --define "tess_root $root" --define "_rpmdir $out" --define '_build_name_fmt %%{NAME}-%%{VERSION}-%%{RELEASE}.%%{ARCH}.rpm'
  echo "$out/tesskit-$version-1.x86_64.rpm"
}

stage_tree
case $kind in
  deb) make_deb ;;
  rpm) make_rpm ;;
  *) echo "usage: make-packages.sh deb|rpm STAGE OUT_DIR VERSION" >&2; exit 2 ;;
esac
