#!/bin/sh
# A worker that holds 400 MB (every page written) for a few seconds: past an
# element's --mem, so that Slurm kills it for memory.
exec /usr/bin/python3 -c 'import time; hog = b"x" * (400 << 20); time.sleep(5)'
