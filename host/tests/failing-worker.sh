#!/bin/sh
# A worker that always fails, after writing part of an answer.
cat > /dev/null
echo "1 2 3"
echo "boom: no such luck" >&2
exit 4
