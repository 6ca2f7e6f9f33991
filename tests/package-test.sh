#!/bin/sh
# Builds the Debian package and checks what it holds and what it declares.
set -eu
build=$1
version=$2 bindir=$3 libdir=$4 includedir=$5 docdir=$6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" > "$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; exit 1; }
deb=$(ls "$scratch"/tarq_"$version"_*.deb)
dpkg-deb -c "$deb" > "$scratch/contents"
for f in ./usr/"$bindir"/tarq-cli ./usr/"$bindir"/tarq-batch ./usr/"$bindir"/tarq-host ./usr/"$libdir"/libtarq-srv.so ./usr/"$includedir"/tarq/tarq.h \
         ./usr/"$includedir"/tarq-srv.h ./usr/"$docdir"/QuorbProblemC.java; do
  grep -q " $f\$" "$scratch/contents" || { echo "$deb lacks $f" >&2; cat "$scratch/contents" >&2; exit 1; }
done
dpkg-deb -f "$deb" Package Version Depends Description > "$scratch/fields"
grep -q "^Package: tarq\$" "$scratch/fields"
grep -q "^Version: $version\$" "$scratch/fields"
grep -q "^Depends: .*libc6" "$scratch/fields" || { echo "no dependencies derived:" >&2; cat "$scratch/fields" >&2; exit 1; }
cat "$scratch/fields"
