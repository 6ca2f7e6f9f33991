#!/bin/sh
# Installs into a fresh prefix, builds a C99 host against the installed
# tarq-srv.h alone, and runs the two-portion task through the installed
# worker: the state it reads and the result it records must be the task's.
set -eu
build=$1 source=$2 bindir=$3 libdir=$4 includedir=$5 roots=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" > /dev/null
gcc -std=c99 -Wall -Wextra -pedantic -Werror -I"$prefix/$includedir" -o "$scratch/c_host" "$source" -ldl

mkdir -p "$scratch/host" "$scratch/tasks/tarq"
cd "$scratch/host"
"$scratch/c_host" "$prefix/$libdir/libtarq-srv.so" "$prefix/$bindir/tarq-cli" "0 1 -1 1 0 1 0.5 2" > out.txt
expected="tarq> portion size (number of function calls): 8
tarq> number of portions: 2
portions 1 to 2, finished 0, cost 8e-06
state 0 1 -1 1 0 1 2 1 2 1 2 8"
if [ "$(cat out.txt)" != "$expected" ]; then
  echo "the C host saw another task:" >&2
  cat out.txt >&2
  exit 1
fi
if ! cmp -s "$roots" ../tasks/tarq/result.dat; then
  echo "the C host recorded another result than $roots:" >&2
  cat ../tasks/tarq/result.dat >&2
  exit 1
fi
echo "a C99 host built against $prefix/$includedir/tarq-srv.h ran the task"
