#!/usr/bin/env bash
# Installs what is missing, builds under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Needs root: the tests of
# fixed paths and port 8433 run in private namespaces, the guests in
# private namespaces over overlays of trees cached in /var/cache/tesskit.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

# The guest trees and the VM image that the cache lacks are made while the
# code builds and is tested: most of their time goes to fetching packages.
# The tests that use them wait for them (on their locks) and make again
# whatever could not be made here, telling why.
mkdir -p build
{ scripts/guest-test.sh --trees & scripts/vm-image.sh & wait; } >build/caches.log 2>&1 &

export ASAN_OPTIONS=abort_on_error=0:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

cmake --preset test
cmake --build --preset test -j"$(nproc)"
ctest --preset test -j"$(nproc)"

scripts/smoke.sh

# Which of the machine's package sources count as Debian's, on made-up
# configurations.
tests/vm/sources-test.sh

# The archive as users get it, installed and booted on minimal Debian 11, 12
# and 13 guests.
cmake --build --preset package
archive=build/release/tesskit-$(sed -n 's/^project(tesskit VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)-linux-x86_64.tar.gz
scripts/guest-test.sh "$archive"
scripts/package-test.sh build/release
# The archive and the packages built again elsewhere: the same bytes.
scripts/repro-test.sh

# The archive installed on real Debian 12 guests booted under qemu, rebooted,
# serving.
scripts/vm-test.sh "$archive"

scripts/fuzz.sh
