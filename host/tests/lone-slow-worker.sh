#!/bin/sh
# A worker that becomes one long process and leaves its pid in PID_DIR.
# usage: lone-slow-worker.sh PID_DIR
echo $$ > "$1/$$"
cat > /dev/null
exec sleep 60
