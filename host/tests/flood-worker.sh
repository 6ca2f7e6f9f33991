#!/bin/sh
# A worker that writes a flood, then maybe a good answer.
# usage: flood-worker.sh KIND TARQ_CLI
#   stdout: 1 GB on stdout; stderr-lines: 256 MB of short lines on stderr, then the answer;
#   stderr-line: one 256 MB line on stderr, then the answer
text=$(cat)
case "$1" in
  stdout) head -c 1G /dev/zero | tr '\0' 'x'; exit 0 ;;
  stderr-lines) yes 'chatter chatter chatter' | head -c 256M >&2 ;;
  stderr-line) head -c 256M /dev/zero | tr '\0' 'y' >&2 ;;
esac
printf '%s\n' "$text" | exec "$2"
