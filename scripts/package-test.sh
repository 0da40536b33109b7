#!/usr/bin/env bash
# Checks the distribution packages that `cmake --build --preset package`
# makes beside the archive: the .deb against lintian and the .rpm against
# rpmlint (their findings and the packages' overrides are in the docs), the
# .deb's file list, the .rpm with rpm's own queries (scripts, files,
# requirements, modes, payload) and installed into a scratch root; the
# manual pages of both and of the archive read by man; SHA256SUMS and the
# bill of materials against what the build linked. The .deb's installs, upgrades and removals
# on guests are guest scenarios (tests/guest/deb-*.scenario).
#   package-test.sh [BUILD_DIR]   (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
version=$(sed -n 's/^project(tesskit VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb=$build/tesskit_${version}_$(dpkg --print-architecture).deb
rpm=$build/tesskit-$version-1.x86_64.rpm
archive=$build/tesskit-$version-linux-x86_64.tar.gz
sbom=$build/tesskit-$version.cdx.json
PAGES="tesscheck tessgate tesskit_setup"
scratch=$(mktemp -d /var/tmp/tess-packages.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

. scripts/lib/hardening.sh
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_eq() { # WHAT GOT WANTED
  if [ "$2" != "$3" ]; then fail "$1: got [$2], wanted [$3]"; fi
}

for package in "$deb" "$rpm" "$archive" "$sbom" "$build/SHA256SUMS"; do
  [ -f "$package" ] || { echo "[Error] $package is missing: run cmake --build --preset package"; exit 1; }
done

# Paths, one a line, without the leading "." of dpkg-deb's listing.
deb_paths() { dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' | grep . | sort; }
rpm_paths() { rpm -qp --list "$rpm" | sort; }

check_deb() {
  echo "== lintian $(basename "$deb")"
  lintian --display-info --fail-on error,warning "$deb" || fail "lintian finds errors or warnings in the .deb"
  deb_paths | grep -E '^/usr/local(/|$)' && fail "the .deb ships files under /usr/local"
  # Every entry root's, and none writable by group or others but links.
  dpkg-deb --fsys-tarfile "$deb" | tar -tv --numeric-owner | awk '$2 != "0/0" || ($1 !~ /^l/ && $1 ~ /^.....w|^........w/)' |
    grep . && fail "entries of the .deb that are not root's alone"
  expect_eq "the .deb's conffiles" "$(dpkg-deb --ctrl-tarfile "$deb" | tar -tO ./conffiles 2>/dev/null || true)" ""
  expect_eq "the check on the path" "$(dpkg-deb --fsys-tarfile "$deb" | tar -tv ./usr/sbin/tesscheck | awk '{print $NF}')" \
    ../lib/tesskit/run/tesscheck
  return 0
}

# Each page as man reads it: no warning of groff's or man's, and its name
# where it belongs.
check_page() { # WHAT FILE
  local warnings
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$2" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$1: man warns: $warnings"
  # Read whole before it is searched: grep -q ending first would fail man
  # with SIGPIPE, and the pipeline with it.
  grep -q "^NAME" <<<"$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$2" 2>/dev/null)" || fail "$1: man shows no NAME section"
}

check_pages() {
  local page pages=$scratch/pages rpm_files
  echo "== manual pages"
  rpm_files=$(rpm_paths)
  mkdir -p "$pages/deb" "$pages/archive"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$pages/deb" ./usr/share/man/man8
  tar -xzf "$archive" -C "$pages/archive" --wildcards '*/man/man8/*'
  for page in $PAGES; do
    check_page "the .deb's $page.8.gz" "$pages/deb/usr/share/man/man8/$page.8.gz"
    check_page "the archive's $page.8" "$pages/archive/tesskit-$version-linux-x86_64/man/man8/$page.8"
    grep -qx "/usr/share/man/man8/$page.8.gz" <<<"$rpm_files" || fail "the .rpm lacks $page(8)"
  done
}

# SHA256SUMS holds the four files and their sums; the bill of materials
# names, for every library the build linked into the static programs, the
# Debian package it came from at its installed version, and log4cplus's
# source package.
check_release_files() {
  local package component want
  echo "== SHA256SUMS and $(basename "$sbom")"
  (cd "$build" && sha256sum --strict -c SHA256SUMS) || fail "SHA256SUMS does not match"
  expect_eq "the files SHA256SUMS names" "$(awk '{print $2}' "$build/SHA256SUMS" | sort | tr '\n' ' ')" \
    "$(printf '%s\n' "$(basename "$archive")" "$(basename "$deb")" "$(basename "$rpm")" "$(basename "$sbom")" | sort | tr '\n' ' ')"
  /usr/bin/python3 - "$sbom" >"$scratch/components" <<'PY' || fail "the bill of materials is no CycloneDX document"
import json, sys
bom = json.load(open(sys.argv[1]))
assert bom["bomFormat"] == "CycloneDX" and bom["specVersion"] == "1.5", "not CycloneDX 1.5"
refs = {c["bom-ref"] for c in bom["components"]}
assert set(bom["dependencies"][0]["dependsOn"]) == refs, "the dependencies do not name every component"
for c in bom["components"]:
    print(c["name"], c["version"], c["purl"])
PY
  cat "$scratch/components"
  for package in libc6-dev libstdc++-12-dev libgcc-12-dev libpugixml-dev libboost1.74-dev; do
    want=$(dpkg-query -W -f='${source:Package} ${Version} pkg:deb/debian/${Package}@' "$package")
    grep -qF "$want" "$scratch/components" || fail "the bill of materials lacks $want"
  done
  component=$(sed -n 's/^Version: //p' build/deps/log4cplus/log4cplus_*.dsc)
  grep -q "^log4cplus $component pkg:deb/debian/log4cplus@" "$scratch/components" ||
    fail "the bill of materials lacks log4cplus $component"
}

check_rpm() {
  local scripts requires root=$scratch/rpm-root
  echo "== rpmlint $(basename "$rpm")"
  # Warnings too: each finding left is argued in the settings' comments.
  rpmlint -c package/dist/rpm/rpmlint.toml "$rpm" >"$scratch/rpmlint" 2>&1 || fail "rpmlint finds errors in the .rpm"
  cat "$scratch/rpmlint"
  grep -q ' 0 errors, 0 warnings' "$scratch/rpmlint" || fail "rpmlint finds warnings in the .rpm"
  echo "== rpm $(basename "$rpm")"
  expect_eq "the .rpm's payload" "$(rpm -qp --qf '%{PAYLOADCOMPRESSOR}' "$rpm")" gzip
  scripts=$(rpm -qp --scripts "$rpm")
  echo "$scripts"
  # Each scriptlet reads $1; no rpm macro is left unexpanded.
  [ "$(grep -c '^postinstall scriptlet\|^preuninstall scriptlet' <<<"$scripts")" = 2 ] || fail "scriptlets: not post and preun"
  [ "$(grep -c '"\$1" -' <<<"$scripts")" = 2 ] || fail "a scriptlet does not read \$1"
  grep -n '%' <<<"$scripts" && fail "an rpm macro is left in the scriptlets"
  requires=$(rpm -qp -R "$rpm")
  echo "$requires"
  grep -vE '^(rpmlib\(|/bin/sh$)' <<<"$requires" && fail "the .rpm requires more than a shell"
  # The .deb's layout, without the system's directories, Debian's changelog
  # and lintian's overrides, plus the settings and the log directory that the .rpm owns
  # itself (the .deb makes them in its postinst).
  expect_eq "the .rpm's files against the .deb's" "$(rpm_paths)" \
    "$( (deb_paths | grep -vxE '/usr(/lib|/sbin|/share(/man(/man8)?|/doc(/tesskit(/changelog\.gz)?)?|/lintian(/overrides(/tesskit)?)?)?)?'
      printf '%s\n' /etc/tesskit /etc/tesskit/webserver.cfg.ini /var/log/tesskit) | sort)"
  expect_eq "the .rpm's configuration" "$(rpm -qp --qf '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' "$rpm" | grep '^c')" \
    "cn /etc/tesskit/webserver.cfg.ini"
  rpm -qp --qf '[%{FILEMODES:perms} %{FILEUSERNAME}:%{FILEGROUPNAME} %{FILENAMES}\n]' "$rpm" >"$scratch/modes"
  awk '$2 != "root:root" || ($1 !~ /^l/ && $1 ~ /^.....w|^........w/)' "$scratch/modes" | grep . &&
    fail "files of the .rpm that are not root's alone"
  for program in tessgate tessworker tessport tesscheck tessinit tessguard tessswap tessclock tesspurge; do
    grep -qx -- "-rwxr-xr-x root:root /usr/lib/tesskit/run/$program" "$scratch/modes" || fail "$program is not 0755"
  done
  grep -qx -- "-rw-r--r-- root:root /etc/tesskit/webserver.cfg.ini" "$scratch/modes" || fail "the settings are not 0644"

  # Installed into a scratch root: the files land where the programs look.
  mkdir -p "$root"
  rpm --root "$root" --initdb
  if ! rpm --root "$root" -i --nodeps --noscripts "$rpm"; then
    fail "rpm could not install into a scratch root"
    return 0
  fi
  [ -x "$root/usr/lib/tesskit/run/tessgate" ] || fail "no tessgate in /usr/lib/tesskit/run"
  expect_eq "the settings' link" "$(readlink "$root/usr/lib/tesskit/run/webserver.cfg.ini")" \
    /etc/tesskit/webserver.cfg.ini
  cmp -s "$root/etc/tesskit/webserver.cfg.ini" package/webserver.cfg.ini || fail "the settings are not the shipped ones"
  expect_eq "the logs' link" "$(readlink "$root/usr/lib/tesskit/run/run_logs")" /var/log/tesskit
  [ -d "$root/var/log/tesskit" ] || fail "no /var/log/tesskit"
  [ ! -e "$root/usr/local" ] || fail "the .rpm put files under /usr/local"
  rpm --root "$root" -V --nodeps tesskit || fail "rpm -V finds the installed files changed"
  rpm --root "$root" -e --noscripts tesskit || fail "rpm could not erase from the scratch root"
  [ ! -e "$root/usr/lib/tesskit" ] || fail "files of the .rpm are left after the erase"

  # Settings an image's builder placed before the install are kept.
  local placed=$'InternalLogLevel=2\nAllowFrom=192.0.2.1'
  rm -rf "$root" && mkdir -p "$root/etc/tesskit" && rpm --root "$root" --initdb
  printf '%s\n' "$placed" >"$root/etc/tesskit/webserver.cfg.ini"
  rpm --root "$root" -i --nodeps --noscripts "$rpm" 2>/dev/null || fail "rpm could not install over placed settings"
  expect_eq "settings placed before the install" "$(cat "$root/etc/tesskit/webserver.cfg.ini")" "$placed"
}

# Every program the .deb ships: the archive's, byte for byte.
check_programs() {
  local programs
  dpkg-deb -x "$deb" "$scratch/deb-root"
  mapfile -t programs < <(find "$scratch/deb-root" -type f -perm -u+x -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print | sort)
  [ "${#programs[@]}" -ge 5 ] || fail "the .deb ships ${#programs[@]} programs, not the 5 or more there are"
  check_hardening "${programs[@]}"
  # The listener's unit as tight as systemd's own network daemons; the swap
  # file's as tight as switching swap on allows.
  check_exposure "$(find "$scratch/deb-root" -name tessgate.service | head -1)" 20
  check_exposure "$(find "$scratch/deb-root" -name tessswap.service | head -1)" 13
}

check_deb
check_rpm
check_programs
check_pages
check_release_files
ls -l "$deb" "$rpm" "$archive"
if [ "$failures" -gt 0 ]; then
  echo "[Error] $failures package checks failed"
  exit 1
fi
echo "Every package check passed."
