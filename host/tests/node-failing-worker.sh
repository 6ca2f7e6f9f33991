#!/bin/sh
# The real worker, but on one Slurm node every attempt fails at once.
# usage: node-failing-worker.sh NODE TARQ_CLI
if [ "${SLURMD_NODENAME:?}" = "$1" ]; then
  cat > /dev/null
  echo "node-failing worker: node $1 fails" >&2
  exit 1
fi
exec "$2"
