#!/bin/sh
# The real worker, each portion a little later: keeps Slurm elements running
# long enough to be cancelled, lost or stopped mid-run.
# usage: delayed-worker.sh SECONDS TARQ-CLI
sleep "$1"
exec "$2"
