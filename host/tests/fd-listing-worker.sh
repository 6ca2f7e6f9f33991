#!/bin/sh
# A worker that lists the descriptors it was started with into OUT_DIR.
# usage: fd-listing-worker.sh OUT_DIR
cat > /dev/null
exec ls /proc/self/fd > "$1/$$"
