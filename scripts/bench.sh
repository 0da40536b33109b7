#!/usr/bin/env bash
# Builds the benchmarks against the package as it ships (Release, static
# programs) and runs the listener's: flood_bench, whose status is 2 when a
# goal is missed, and handoff_bench. As root: both run tessgate on port 8433
# inside private namespaces. Not part of the test command: these are times
# and rates, which depend on how busy the machine is.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench
cmake --build --preset bench -j"${TESS_BENCH_JOBS:-2}" --target flood_bench handoff_bench
build/bench/bench/handoff_bench
build/bench/bench/flood_bench
