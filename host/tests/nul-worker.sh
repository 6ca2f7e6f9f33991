#!/bin/sh
# A worker that exits 0 with a NUL byte in its answer.
cat > /dev/null
printf '0 0 0\000\n'
