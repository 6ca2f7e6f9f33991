#!/bin/sh
# The real worker, but on one slot its first answer with root lines, and
# every EVERY-th after, lacks its first line: an answer the check passes.
# usage: corrupting-worker.sh SLOT EVERY STATE_DIR TARQ_CLI
answer="$3/answer.${TARQ_SLOT:?}"
"$4" > "$answer" || exit
if [ "$TARQ_SLOT" = "$1" ] && [ -s "$answer" ]; then
  count=$(($(cat "$3/given" 2>/dev/null || echo 0) + 1))
  echo "$count" > "$3/given"
  if [ $(((count - 1) % $2)) -eq 0 ]; then
    exec tail -n +2 "$answer"
  fi
fi
exec cat "$answer"
