#!/usr/bin/env bash
# Installs what is missing, builds, stages the package directory and runs
# tessgate from it in the foreground on port 8433 (stop it with Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release -j"$(nproc)"
exec build/release/stage/tesskit/run/tessgate
