#!/bin/sh
# The real worker, but on one Slurm node its first answer with root lines,
# and every fiftieth after, lacks its first line: an answer the check passes.
# usage: node-corrupting-worker.sh NODE STATE_DIR TARQ_CLI
answer="$2/answer.${SLURMD_NODENAME:?}.${TARQ_SLOT:?}.$$"
"$3" > "$answer" || exit
if [ "$SLURMD_NODENAME" = "$1" ] && [ -s "$answer" ]; then
  # The node's elements and slots share one count.
  count=$(flock "$2/count.lock" sh -c 'count=$(($(cat "$1" 2>/dev/null || echo 0) + 1)); echo "$count" > "$1"; echo "$count"' sh "$2/given")
  if [ $((count % 50)) -eq 1 ]; then
    tail -n +2 "$answer"
    rm -f "$answer"
    exit
  fi
fi
cat "$answer"
rm -f "$answer"
