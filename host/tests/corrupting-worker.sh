#!/bin/sh
# The real worker, but on one slot its first answer with root lines, and
# every fiftieth after, lacks its first line: an answer the check passes.
# usage: corrupting-worker.sh SLOT STATE_DIR TARQ_CLI
answer="$2/answer.${TARQ_SLOT:?}"
"$3" > "$answer" || exit
if [ "$TARQ_SLOT" = "$1" ] && [ -s "$answer" ]; then
  count=$(($(cat "$2/given" 2>/dev/null || echo 0) + 1))
  echo "$count" > "$2/given"
  if [ $((count % 50)) -eq 1 ]; then
    exec tail -n +2 "$answer"
  fi
fi
exec cat "$answer"
