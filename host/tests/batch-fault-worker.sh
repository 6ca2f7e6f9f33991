#!/bin/sh
# A long-lived worker speaking the frame protocol, each answer the portion
# text itself, that goes wrong on purpose at its first attempt at "portion 3".
# usage: batch-fault-worker.sh STATE_DIR FAULT
#   FAULT: die | hang | truncate | wrong-sequence | refuse | oversize
export LC_ALL=C
echo $$ >> "$1/pids"
seq=0
while IFS= read -r line; do
  seq=$((seq + 1))
  if [ "$line" = "portion 3" ] && [ ! -e "$1/faulted" ]; then
    : > "$1/faulted"
    case $2 in
      die) kill -9 $$ ;;
      hang) exec sleep 60 ;;
      truncate) printf 'tarq-batch %d 100\nportion' "$seq"; exit 0 ;;
      wrong-sequence) printf 'tarq-batch %d %d\n%s\n' $((seq + 1)) $((${#line} + 1)) "$line" ;;
      refuse) printf 'tarq-batch %d refused 9\nno reason' "$seq" ;;
      oversize) printf 'tarq-batch %d 99999999\n' "$seq" ;;
    esac
    continue
  fi
  printf 'tarq-batch %d %d\n%s\n' "$seq" $((${#line} + 1)) "$line"
done
