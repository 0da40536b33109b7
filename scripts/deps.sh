#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing tesskit need,
# only those that are missing. The machine's package configuration is only
# read, never changed.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/debian-sources.sh

packages=(
  build-essential cmake g++ clang libclang-rt-dev
  liblog4cplus-dev libpugixml-dev libboost-dev
  libgtest-dev libbenchmark-dev
  libvirt-clients cron curl iproute2 dpkg-dev strace
  debootstrap debian-archive-keyring util-linux e2fsprogs
  qemu-system-x86 qemu-utils systemd systemd-container
  lintian rpm rpmlint diffoscope-minimal python3-prometheus-client devscripts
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
# fetched for the build to compile it as a static one. The source entries
# are made from the machine's own Debian "deb" entries, with their options
# (their signed-by above all), in a private apt configuration that lives only
# for this fetch.
fetch_log4cplus_source() {
  local dest=$1 version=$2 private
  private=$(mktemp -d)
  trap 'rm -rf "$private"' RETURN
  mkdir -p "$private/lists/partial" "$private/parts" "$private/archives/partial"
  debian_sources | sed 's/^deb /deb-src /' >"$private/sources.list"
  if [ ! -s "$private/sources.list" ]; then
    echo "[Error] no Debian archive entry signed by a Debian archive key is configured on this machine" >&2
    return 1
  fi
  local apt_private=(
    -o "Dir::Etc::SourceList=$private/sources.list" -o "Dir::Etc::SourceParts=$private/parts"
    -o "Dir::State::Lists=$private/lists" -o "Dir::Cache::Archives=$private/archives"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "APT::Sandbox::User=root")
  apt-get "${apt_private[@]}" update -qq </dev/null
  mkdir -p "$dest"
  (cd "$dest" && apt-get "${apt_private[@]}" source -qq --download-only "log4cplus=$version" </dev/null)
}

source_dir=build/deps/log4cplus
version=$(dpkg-query -W -f='${source:Version}' liblog4cplus-dev)
if ! ls "$source_dir"/log4cplus_"${version%-*}".orig.tar.* >/dev/null 2>&1; then
  fetch_log4cplus_source "$source_dir" "$version"
fi
