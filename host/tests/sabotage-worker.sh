#!/bin/sh
# Portion 1 takes the result folder away once three other workers run, then
# answers, so that recording its answer is a fatal failure of the library.
# The others leave their pids in PID_DIR and wait, a child of theirs with them.
# usage: sabotage-worker.sh PID_DIR TARQ_CLI
text=$(cat)
case "$text" in
  *" 1")
    waited=0
    while [ "$(ls "$1" | wc -l)" -lt 3 ] && [ $waited -lt 1000 ]; do
      sleep 0.01
      waited=$((waited + 1))
    done
    rm -rf ../tasks/tarq
    printf '%s\n' "$text" | exec "$2"
    ;;
  *)
    echo $$ > "$1/$$"
    sleep 60
    ;;
esac
