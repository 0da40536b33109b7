#!/usr/bin/env bash
# Installs what is missing, builds, stages the package directory and runs
# tessgate from it in the foreground on port 8433 (stop it with Ctrl-C).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release
cmake --build --preset release -j"$(nproc)"
exec build/release/stage/tesskit/run/tessgate
