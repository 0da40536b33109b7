#!/usr/bin/env bash
# Builds the archive, the .deb and the .rpm a second time from a copy of
# this tree in another folder, under another umask, locale and time zone,
# and compares them with the first build's, byte for byte; diffoscope names
# any difference. The time inside both is the commit's (SOURCE_DATE_EPOCH).
# The first build is build/release, brought up to date for the commit the
# tree is at now (the time inside is that commit's).
#   repro-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/release
version=$(sed -n 's/^project(tesskit VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
artifacts=("tesskit-$version-linux-x86_64.tar.gz" "tesskit_${version}_$(dpkg --print-architecture).deb"
  "tesskit-$version-1.x86_64.rpm" SHA256SUMS "tesskit-$version.cdx.json")
SOURCE_DATE_EPOCH=$(package/dist/source-date-epoch.sh .)
export SOURCE_DATE_EPOCH
echo "== the first build, in $build"
cmake --preset release >/dev/null && cmake --build --preset package -j"$(nproc)" >/dev/null

scratch=$(mktemp -d /var/tmp/tess-repro.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The tree as it is, changes and new files not yet committed included, and the fetched
# log4cplus source; a folder of another name and depth.
copy=$scratch/another/folder/tesskit
mkdir -p "$copy/build/deps"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -c | tar -x -C "$copy"
cp -a build/deps/log4cplus "$copy/build/deps/"

# Another umask, locale and time zone than this one's.
if [ "$(umask)" = 0002 ]; then other_umask=0027; else other_umask=0002; fi
if [ "$(locale 2>/dev/null | sed -n 's/^LC_CTYPE="*\([^"]*\)"*$/\1/p')" = C.UTF-8 ]; then
  other_locale=POSIX
else
  other_locale=C.UTF-8
fi
if [ "$(date +%z)" = +1400 ]; then other_zone=UTC; else other_zone=Pacific/Kiritimati; fi

echo "== the second build, in $copy (umask $other_umask, locale $other_locale, time zone $other_zone)"
(
  cd "$copy"
  umask "$other_umask"
  export TZ=$other_zone LC_ALL=$other_locale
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
