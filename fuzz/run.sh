#!/bin/bash
# Builds the fuzz targets with clang and libFuzzer and runs each for SECONDS
# (default 30) from its corpus. An input that crashes is left in build-fuzz/
# as crash-*; add it to fuzz/regressions/TARGET/ so every test run keeps it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}

CXX=clang++ cmake -S . -B build-fuzz -DTARQ_FUZZ=ON -DBUILD_TESTING=OFF > /dev/null
cmake --build build-fuzz -j"$(nproc)" --target fuzz-task-text fuzz-portion-text fuzz-answer-check fuzz-journal-replay

for target in task-text portion-text answer-check journal-replay; do
  corpus=$(mktemp -d)
  cp fuzz/corpus/"$target"/* fuzz/regressions/"$target"/* "$corpus"/
  echo "fuzzing $target for $seconds s"
  build-fuzz/bin/fuzz-"$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/ "$corpus" 2>&1 | tail -n 12
  status=${PIPESTATUS[0]}
  rm -rf "$corpus"
  if ((status != 0)); then
    echo "fuzz-$target failed; its input is in build-fuzz/" >&2
    exit 1
  fi
done
