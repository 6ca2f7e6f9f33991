#!/bin/sh
# Compares the library's dynamic symbol table with the list of names it must
# export, which CMake derives from tarq-srv.h and the Java binding.
set -eu
lib=$1
expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{ print $3 }' | LC_ALL=C sort)
if ! printf '%s\n' "$actual" | diff -u "$expected" -; then
  echo "exported symbols of $lib differ from $expected" >&2
  exit 1
fi
