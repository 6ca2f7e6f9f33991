#!/bin/sh
# A worker that fails its first attempt at each portion, then works.
# usage: flaky-worker.sh STATE_DIR TARQ_CLI
text=$(cat)
key=$(printf '%s' "$text" | cksum | cut -d' ' -f1)
if [ ! -e "$1/$key" ]; then
  : > "$1/$key"
  echo "0 0 half an answer"
  echo "flaky worker: first attempt fails" >&2
  exit 3
fi
printf '%s\n' "$text" | exec "$2"
