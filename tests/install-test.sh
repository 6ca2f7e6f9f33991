#!/bin/sh
# Installs into a fresh prefix and runs the installed tarq-host from an
# unrelated folder, with no options: it must find its own library and worker.
set -eu
build=$1 bindir=$2 libdir=$3 includedir=$4 docdir=$5 roots=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" > /dev/null
for f in "$bindir"/tarq-cli "$bindir"/tarq-batch "$bindir"/tarq-host "$libdir"/libtarq-srv.so "$includedir"/tarq/tarq.h \
         "$includedir"/tarq-srv.h "$docdir"/README.md "$docdir"/QuorbProblemC.java; do
  [ -e "$scratch/prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

mkdir "$scratch/elsewhere"
cd "$scratch/elsewhere"
"$scratch/prefix/$bindir/tarq-host" "0 1 -1 1 0 1 0.5 2" > run.log
grep -q "^result: $scratch/elsewhere/tarq-run/tasks/tarq/result.dat\$" run.log || { cat run.log >&2; exit 1; }
actual=$(sort tarq-run/tasks/tarq/result.dat)
if [ "$actual" != "$(sort "$roots")" ]; then
  echo "the installed tarq-host gave another result:" >&2
  cat tarq-run/tasks/tarq/result.dat >&2
  exit 1
fi
echo "installed and ran in $scratch"
