#!/bin/sh
# A worker that takes its time; leaves its pid in PID_DIR.
# usage: slow-worker.sh PID_DIR
echo $$ > "$1/$$"
cat > /dev/null
sleep 60
