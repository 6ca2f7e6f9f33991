#!/bin/sh
# A worker that hangs on its first attempt at each portion, then works.
# usage: hang-once-worker.sh STATE_DIR TARQ_CLI
text=$(cat)
key=$(printf '%s' "$text" | cksum | cut -d' ' -f1)
if [ ! -e "$1/$key" ]; then
  : > "$1/$key"
  exec sleep 60
fi
printf '%s\n' "$text" | exec "$2"
