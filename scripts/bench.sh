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
# Each flood in a program of its own, so in network namespaces of its own:
# the tens of thousands of connections one leaves in TIME-WAIT would
# otherwise slow the next one's clients down.
status=0
for case in 'BM_Flood/' 'BM_Squatters/where:0' 'BM_Squatters/where:1' 'BM_Squatters/where:2' \
  'BM_PoliteCrowd/networks:1' 'BM_PoliteCrowd/networks:4'; do
  build/bench/bench/flood_bench --benchmark_filter="$case" || status=$?
done
exit "$status"
