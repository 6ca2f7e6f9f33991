#!/bin/sh
# A worker that answers but leaves a child behind that holds its stdout and stderr.
# usage: leaves-child-worker.sh TARQ_CLI
sleep 60 &
exec "$1"
