#!/bin/sh
# The real worker, but on one slot every attempt fails at once.
# usage: slot-failing-worker.sh SLOT TARQ_CLI
if [ "${TARQ_SLOT:?}" = "$1" ]; then
  cat > /dev/null
  echo "slot-failing worker: slot $1 fails" >&2
  exit 5
fi
exec "$2"
