#!/bin/sh
# A worker that exits 0 but complains on stderr.
# usage: noisy-worker.sh TARQ_CLI
"$1"
echo "noisy worker: something was odd" >&2
