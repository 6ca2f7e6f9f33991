#!/bin/bash
# docs/cluster.md's GNU parallel recipe, as written there but on this machine
# (no -S) and with the built programs: parallel lists its answer files in
# portion order (-k), they are named by their portion numbers, and record
# gives byte for byte the result of a local run with one worker, which
# records the portions in their order too.
#   parallel-recipe-test.sh BUILD_DIR
set -euo pipefail
bin=$(cd "$1" && pwd)/bin
if ! command -v parallel >/dev/null; then
  echo "SKIPPED, GNU parallel is not installed (Debian package parallel)" >&2
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
TASK="-1 1 -1 1 0 1 0.05 8"

"$bin/tarq-host" run "$TASK" --jobs 1 --workdir local/host >/dev/null

mkdir -p recipe/tmp && cd recipe
export TMPDIR=$scratch/recipe/tmp
"$bin/tarq-host" portions "$TASK" | parallel --pipe -N1 -k --halt now,fail=1 --files "$bin/tarq-cli" > answer-files.txt
mkdir -p answers && n=0 && while read -r f; do n=$((n+1)); mv "$f" "answers/$n"; done < answer-files.txt
"$bin/tarq-host" record "$TASK" answers/* > record.log
cd ..

portions=$("$bin/tarq-host" portions "$TASK" 2>/dev/null | wc -l)
((n == portions)) || { echo "parallel left $n answer files for $portions portions" >&2; exit 1; }
cmp local/tasks/tarq/result.dat recipe/tarq-run/-1_1_-1_1_0_1_0.05_8/tasks/tarq/result.dat ||
  { echo "the recipe's result differs from a local run's" >&2; exit 1; }
echo "parallel-recipe-test: $portions answer files recorded in order, the same result as a local run"
