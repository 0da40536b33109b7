# Sourced by the scenarios of the .deb: the package made beside the archive
# (cmake --build --preset package makes both), installed, upgraded and
# removed with the guest's own dpkg, in the chroot or inside the guest
# booted by its own init.
VERSION=$(basename "$archive" | sed -n 's/^tesskit-\(.*\)-linux-.*\.tar\.gz$/\1/p')
DEB=$(dirname "$archive")/tesskit_${VERSION}_$(dpkg --print-architecture).deb
[ -f "$DEB" ] || fail "no .deb beside the archive: $DEB"
PACKAGED=/usr/lib/tesskit
SETTINGS=/etc/tesskit/webserver.cfg.ini
# The package installs the installer's own unit, whose start before the
# network the archive's scenarios judge; here the network comes late enough
# that a busy machine cannot fail the package's checks on that count.
NETWORK_MS=10000

# An earlier build of the package: a lower version, another page.
EARLIER_DEB=$work/tesskit_${VERSION}~earlier.deb
make_earlier_deb() {
  local tree=$work/earlier-tree
  dpkg-deb -R "$DEB" "$tree"
  sed -i "s/^Version: .*/Version: ${VERSION}~earlier/" "$tree/DEBIAN/control"
  echo "<html><body>earlier build</body></html>" >"$tree$PACKAGED/run/web/index.html"
  EARLIER_PAGE=$work/earlier-page
  cp "$tree$PACKAGED/run/web/index.html" "$EARLIER_PAGE"
  dpkg-deb --root-owner-group --build "$tree" "$EARLIER_DEB" >/dev/null
}

# dpkg with its arguments in the guest's chroot; its status in DPKG_STATUS,
# its output in $LOGS/dpkg.N.
DPKG_RUNS=0
dpkg_chroot() {
  DPKG_RUNS=$((DPKG_RUNS + 1))
  set +e
  in_guest dpkg "$@" </dev/null >"$LOGS/dpkg.$DPKG_RUNS" 2>&1
  DPKG_STATUS=$?
  set -e
}

# The same inside the guest booted by real_boot: in its namespaces and
# root, where its systemd runs.
container_init() {
  grep -l '^NSpid:.*[[:space:]]1$' /proc/[0-9]*/status 2>/dev/null | sed -n 's|^/proc/\([0-9]*\)/status$|\1|p' |
    while read -r pid; do [ "$pid" != 1 ] && echo "$pid"; done | head -n 1
}
in_booted() {
  local init
  init=$(container_init)
  [ -n "$init" ] || fail "no booted guest to run $1 in"
  nsenter -t "$init" -m -u -i -p -r -w /usr/bin/env -i PATH="$BOOT_PATH" LANG=C "$@"
}
dpkg_booted() {
  DPKG_RUNS=$((DPKG_RUNS + 1))
  set +e
  in_booted dpkg "$@" </dev/null >"$LOGS/dpkg.$DPKG_RUNS" 2>&1
  DPKG_STATUS=$?
  set -e
}

expect_dpkg() { # WHAT
  [ "$DPKG_STATUS" = 0 ] || fail "$1: dpkg status $DPKG_STATUS: $(tail -n 20 "$LOGS/dpkg.$DPKG_RUNS")"
}

# Every listener of port 8433 in the guest, whichever installation's, one
# process id a line: the chroot's view and the booted guest's.
all_listener_pids() {
  local pid
  for pid in /proc/[0-9]*; do
    case "$(readlink "$pid/exe" 2>/dev/null)" in
      "$ROOT"/usr/local/tesskit*/run/tessgate* | /usr/local/tesskit*/run/tessgate* | \
        "$ROOT$PACKAGED"/run/tessgate* | "$PACKAGED"/run/tessgate*) echo "${pid#/proc/}" ;;
    esac
  done
}

expect_one_listener_from() { # WHAT PROGRAM
  local pids exe
  pids=$(all_listener_pids)
  [ "$(echo "$pids" | wc -w)" = 1 ] || fail "$1: listeners [$pids], wanted one"
  exe=$(readlink "/proc/$pids/exe")
  [ "${exe#"$ROOT"}" = "$2" ] || fail "$1: the listener runs $exe, not $2"
}

# The lines of ours in root's crontab and in rc.local.
cron_jobs() { in_guest crontab -l 2>/dev/null | grep -c '/usr/local/tesskit/run/tess' || true; }
rc_local_entries() { grep -c -e '/usr/local/tesskit/run/tess' -e 'setterm -blank' "$ROOT/etc/rc.local" || true; }
unit_files_left() { ls "$ROOT"/etc/systemd/system/tess*.service "$ROOT"/etc/systemd/system/*.wants/tess*.service 2>/dev/null || true; }
