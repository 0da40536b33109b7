#!/usr/bin/env bash
# Builds the archive, the .deb and the .rpm a second time from a copy of
# this tree in another folder, under another umask, locale and time zone,
# and compares them with the first build's, byte for byte; diffoscope names
# any difference. The time inside both is the commit's (SOURCE_DATE_EPOCH).
#   repro-test.sh [BUILD_DIR]   (default build/release, made by
#                                cmake --build --preset package)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
version=$(sed -n 's/^project(tesskit VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
artifacts=("tesskit-$version-linux-x86_64.tar.gz" "tesskit_${version}_$(dpkg --print-architecture).deb"
  "tesskit-$version-1.x86_64.rpm" SHA256SUMS "tesskit-$version.cdx.json")
for artifact in "${artifacts[@]}"; do
  [ -f "$build/$artifact" ] || { echo "[Error] $build/$artifact is missing: run cmake --build --preset package"; exit 1; }
done
SOURCE_DATE_EPOCH=$(package/dist/source-date-epoch.sh .)
export SOURCE_DATE_EPOCH

scratch=$(mktemp -d /var/tmp/tess-repro.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The tree as it is, changes and new files not yet committed included, and the fetched
# log4cplus source; a folder of another name and depth.
copy=$scratch/another/folder/tesskit
mkdir -p "$copy/build/deps"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -c | tar -x -C "$copy"
cp -a build/deps/log4cplus "$copy/build/deps/"

echo "== the second build, in $copy"
(
  cd "$copy"
  umask 002
  export TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=fr_FR.UTF-8
  cmake --preset release >"$scratch/build.log" 2>&1 &&
    cmake --build --preset package -j"$(nproc)" >>"$scratch/build.log" 2>&1
) || { grep -B2 -A8 -m3 -E "error|Error" "$scratch/build.log"; echo "[Error] the second build failed"; exit 1; }

failures=0
for artifact in "${artifacts[@]}"; do
  if cmp -s "$build/$artifact" "$copy/build/release/$artifact"; then
    echo "same: $artifact ($(sha256sum <"$build/$artifact" | cut -c1-16)...)"
  else
    echo "FAIL: $artifact differs between the two builds:"
    diffoscope --text - --no-progress "$build/$artifact" "$copy/build/release/$artifact" | head -200 || true
    failures=$((failures + 1))
  fi
done
if [ "$failures" -gt 0 ]; then
  echo "[Error] $failures of ${#artifacts[@]} artifacts differ"
  exit 1
fi
echo "Both builds gave the same bytes."
