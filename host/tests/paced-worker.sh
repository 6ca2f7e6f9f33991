#!/bin/sh
# The real worker, a little slower, so that a run lasts long enough to be stopped.
# usage: paced-worker.sh TARQ_CLI
sleep 0.05
exec "$1"
