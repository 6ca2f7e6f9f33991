#!/bin/sh
# The real worker, but on one Slurm node its first answer with root lines,
# and every EVERY-th after, lacks its first line: an answer the check passes.
# usage: node-corrupting-worker.sh NODE EVERY STATE_DIR TARQ_CLI
answer="$3/answer.${SLURMD_NODENAME:?}.${TARQ_SLOT:?}.$$"
"$4" > "$answer" || exit
if [ "$SLURMD_NODENAME" = "$1" ] && [ -s "$answer" ]; then
  # The node's elements and slots share one count.
  count=$(flock "$3/count.lock" sh -c 'count=$(($(cat "$1" 2>/dev/null || echo 0) + 1)); echo "$count" > "$1"; echo "$count"' sh "$3/given")
  if [ $(((count - 1) % $2)) -eq 0 ]; then
    tail -n +2 "$answer"
    rm -f "$answer"
    exit
  fi
fi
cat "$answer"
rm -f "$answer"
