#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing tesskit need,
# only those that are missing.
set -euo pipefail

packages=(
  build-essential cmake g++ clang
  liblog4cplus-dev libpugixml-dev libboost-dev
  libgtest-dev libbenchmark-dev
  libvirt-clients cron curl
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
