#!/bin/sh
# A worker that dies by a signal.
kill -9 $$
