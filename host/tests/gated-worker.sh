#!/bin/sh
# The real worker, held back while GATE exists, so that a run lasts as long as a test needs.
# usage: gated-worker.sh GATE TARQ_CLI
while [ -e "$1" ]; do sleep 0.02; done
exec "$2"
