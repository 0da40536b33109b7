#!/usr/bin/env bash
# Checks which of a machine's package sources scripts/lib/debian-sources.sh
# takes for Debian's (the guest trees, the VM image and the log4cplus source
# come from them), on a made-up apt configuration in a scratch directory:
# never the machine's own. Needs no root.
#   tests/vm/sources-test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TESS_APT_ETC=$scratch/etc TESS_KEYRINGS=$scratch/keyrings
. scripts/lib/debian-sources.sh

keys=$TESS_KEYRINGS
failures=0
check() { # what got wanted
  if [ "$2" != "$3" ]; then
    printf 'FAIL: %s\n  got:    %s\n  wanted: %s\n' "$1" "${2//$'\n'/$'\n          '}" "${3//$'\n'/$'\n          '}"
    failures=$((failures + 1))
  fi
}

# A fresh configuration: the Debian keyrings, a third-party one, and apt's
# trusted keys as Debian's package leaves them.
reset_config() {
  rm -rf "${scratch:?}/etc" "${keys:?}"
  mkdir -p "$scratch/etc/sources.list.d" "$scratch/etc/trusted.gpg.d" "$keys"
  touch "$keys/debian-archive-keyring.gpg" "$keys/debian-archive-removed-keys.gpg" "$keys/vendor.gpg" \
    "$scratch/etc/trusted.gpg.d/debian-archive-bookworm-stable.asc"
}

# Third-party entries that call their suite bookworm, listed before
# Debian's (a file sorted first, and in the same file), must never be taken.
reset_config
cat >"$scratch/etc/sources.list.d/00-vendor.list" <<EOF
deb [signed-by=$keys/vendor.gpg] http://vendor.example.org/apt bookworm main
deb [signed-by=$keys/debian-archive-removed-keys.gpg] http://old.example.org/debian bookworm main
deb [signed-by=$keys/debian-archive-keyring.gpg] http://vendor.example.org/apt bookworm stable
deb [signed-by=$keys/debian-archive-keyring.gpg trusted=yes] http://insecure.example.org/debian bookworm main
deb [ arch=amd64  signed-by=$keys/debian-archive-keyring.gpg ] http://mirror.example.org/debian bookworm main contrib # ours
EOF
cat >"$scratch/etc/sources.list.d/debian.sources" <<EOF
Types: deb deb-src
URIs: http://inline.example.org/debian
Suites: bookworm
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 -----END PGP PUBLIC KEY BLOCK-----

# Debian's own, with its options.
Types: deb
URIs: http://mirror.example.org/debian
Suites: bookworm bookworm-updates
Components: main non-free-firmware
Architectures: amd64 i386
Signed-By: $keys/debian-archive-keyring.gpg

Types: deb
URIs: http://off.example.org/debian
Suites: bookworm
Components: main
Enabled: no
Signed-By: $keys/debian-archive-keyring.gpg
EOF
check "only Debian's entries, options kept" "$(debian_sources)" \
  "deb [arch=amd64,i386 signed-by=$keys/debian-archive-keyring.gpg] http://mirror.example.org/debian bookworm main non-free-firmware
deb [arch=amd64,i386 signed-by=$keys/debian-archive-keyring.gpg] http://mirror.example.org/debian bookworm-updates main non-free-firmware
deb [arch=amd64 signed-by=$keys/debian-archive-keyring.gpg] http://mirror.example.org/debian bookworm main contrib"
check "the archive of the machine's release" \
  "$(debian_codename() { echo bookworm; }; debian_mirror)" http://mirror.example.org/debian

# Entries without signed-by are Debian's only while apt trusts Debian's
# keys and no one else's.
reset_config
echo "deb http://unsigned.example.org/debian bookworm main" >"$scratch/etc/sources.list"
check "no signed-by, Debian's keys trusted" "$(debian_sources)" \
  "deb http://unsigned.example.org/debian bookworm main"
touch "$scratch/etc/trusted.gpg.d/vendor.gpg"
check "no signed-by, another key trusted too" "$(debian_sources)" ""
rm "$scratch/etc/trusted.gpg.d/"*
check "no signed-by, no Debian key trusted" "$(debian_sources)" ""

if [ "$failures" -gt 0 ]; then
  echo "sources-test: $failures failed"
  exit 1
fi
echo "sources-test: passed"
