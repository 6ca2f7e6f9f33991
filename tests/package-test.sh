#!/bin/sh
# Builds the Debian package and checks what it holds and what it declares.
set -eu
build=$1
version=$2 bindir=$3 libdir=$4 includedir=$5 docdir=$6 mandir=$7 datadir=$8
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" > "$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; exit 1; }
deb=$(ls "$scratch"/tarq_"$version"_*.deb)
dpkg-deb -c "$deb" > "$scratch/contents"
for f in ./usr/"$bindir"/tarq-cli ./usr/"$bindir"/tarq-batch ./usr/"$bindir"/tarq-host ./usr/"$libdir"/libtarq-srv.so ./usr/"$includedir"/tarq/tarq.h \
         ./usr/"$includedir"/tarq-srv.h ./usr/"$docdir"/QuorbProblemC.java ./usr/"$docdir"/copyright \
         ./usr/"$docdir"/docs/default-task.png ./usr/"$mandir"/man1/tarq-host.1 \
         ./usr/"$datadir"/bash-completion/completions/tarq-host; do
  grep -q " $f\$" "$scratch/contents" || { echo "$deb lacks $f" >&2; cat "$scratch/contents" >&2; exit 1; }
done

dpkg-deb -x "$deb" "$scratch/root"
for f in "$bindir"/tarq-cli "$bindir"/tarq-batch "$bindir"/tarq-host "$libdir"/libtarq-srv.so; do
  kind=$(file -b "$scratch/root/usr/$f")
  case $kind in
    *", stripped"*) ;;
    *) echo "$deb holds $f unstripped: $kind" >&2; exit 1 ;;
  esac
done
grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\$" "$scratch/root/usr/$docdir/copyright" ||
  { echo "the copyright file is not in Debian's format:" >&2; cat "$scratch/root/usr/$docdir/copyright" >&2; exit 1; }

dpkg-deb -f "$deb" Package Version Maintainer Depends Description > "$scratch/fields"
grep -q "^Package: tarq\$" "$scratch/fields"
grep -q "^Version: $version\$" "$scratch/fields"
grep -q "^Maintainer: .* <.*@.*>\$" "$scratch/fields" || { echo "no maintainer:" >&2; cat "$scratch/fields" >&2; exit 1; }
grep -q "^Depends: .*libc6" "$scratch/fields" || { echo "no dependencies derived:" >&2; cat "$scratch/fields" >&2; exit 1; }
cat "$scratch/fields"
