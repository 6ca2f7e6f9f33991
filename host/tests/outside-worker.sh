#!/bin/sh
# A worker whose one root line lies outside every cube of a box in [-1, 1].
cat > /dev/null
echo "9 9 0.5"
