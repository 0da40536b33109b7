#!/usr/bin/env bash
# Builds the libFuzzer targets (clang++, AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each for a fixed short
# time. A crash, sanitizer finding, leak or hang of any target fails the run;
# the input that caused it is left in build/fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=12

cmake --preset fuzz
# Exactly the targets that tests/fuzz/CMakeLists.txt defines.
IFS=';' read -r -a targets <build/fuzz/fuzz-targets.txt
cmake --build --preset fuzz -j"$(nproc)" --target "${targets[@]}"

mkdir -p build/fuzz/findings
failed=()
for target in "${targets[@]}"; do
  corpus=build/fuzz/corpus/${target}
  mkdir -p "$corpus"
  seeds=tests/fuzz/corpus/${target%_fuzz}
  if [ -d "$seeds" ]; then cp -r "$seeds"/. "$corpus"/; fi
  echo "Fuzzing ${target} for ${seconds}s"
  if ! build/fuzz/tests/fuzz/"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix=build/fuzz/findings/"$target"- "$corpus" >build/fuzz/"$target".log 2>&1; then
    tail -n 40 build/fuzz/"$target".log
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "[Error] Fuzzing found faults in: ${failed[*]}"
  exit 1
fi
echo "Fuzzing found nothing."
