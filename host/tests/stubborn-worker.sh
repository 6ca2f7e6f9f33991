#!/bin/sh
# A worker that ignores SIGTERM, as its children do; leaves its pid in PID_DIR.
# usage: stubborn-worker.sh PID_DIR
trap '' TERM
echo $$ > "$1/$$"
cat > /dev/null
while :; do sleep 1; done
