#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing tesskit need,
# only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake g++ clang libclang-rt-dev
  liblog4cplus-dev libpugixml-dev libboost-dev
  libgtest-dev libbenchmark-dev
  libvirt-clients cron curl iproute2 dpkg-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The package's programs are linked fully static, so that they run on any
# guest whatever its C library; Debian ships log4cplus as a shared library
# only, so its source package (the same version as liblog4cplus-dev) is
# fetched for the build to compile it as a static one.
source_dir=build/deps/log4cplus
version=$(dpkg-query -W -f='${source:Version}' liblog4cplus-dev)
if ! ls "$source_dir"/log4cplus_"${version%-*}".orig.tar.* >/dev/null 2>&1; then
  if ! grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && ! grep -qs '^deb-src' /etc/apt/sources.list; then
    cat >/etc/apt/sources.list.d/tesskit-deb-src.sources <<'SOURCES'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    apt-get update -qq
  fi
  mkdir -p "$source_dir"
  (cd "$source_dir" && apt-get source -qq --download-only "log4cplus=$version" </dev/null)
fi
