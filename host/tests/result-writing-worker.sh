#!/bin/sh
# The real worker, but the attempt at portion N first writes into the result
# file, which workers reach from the work folder: HOW is "empty" (it empties
# the result), "append" (it appends a root line) or "overwrite" (it changes
# the result's first byte, leaving its size).
# usage: result-writing-worker.sh HOW N TARQ_CLI
text=$(cat)
result=../tasks/tarq/result.dat
case "$text" in
  *" $2")
    case "$1" in
      empty) : > "$result" ;;
      append) echo "0 0 0.5" >> "$result" ;;
      overwrite) printf '#' | dd of="$result" bs=1 count=1 conv=notrunc 2>/dev/null ;;
    esac
    ;;
esac
printf '%s\n' "$text" | exec "$3"
