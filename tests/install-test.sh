#!/bin/sh
# Installs into a fresh prefix and runs the installed tarq-host from an
# unrelated folder, with no options: it must find its own library and worker.
# The installed documentation links only what is installed, and the man page
# renders to what --help says.
set -eu
build=$1 bindir=$2 libdir=$3 includedir=$4 docdir=$5 mandir=$6 roots=$7
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" > /dev/null
for f in "$bindir"/tarq-cli "$bindir"/tarq-batch "$bindir"/tarq-host "$libdir"/libtarq-srv.so "$includedir"/tarq/tarq.h \
         "$includedir"/tarq-srv.h "$docdir"/README.md "$docdir"/QuorbProblemC.java "$docdir"/copyright \
         "$mandir"/man1/tarq-host.1; do
  [ -e "$scratch/prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

# Every relative link of the installed Markdown files, images included.
for doc in "$scratch/prefix/$docdir"/README.md "$scratch/prefix/$docdir"/docs/*.md; do
  [ -e "$doc" ] || continue
  grep -o '](\([^)]*\))' "$doc" | sed 's/^](//; s/)$//; s/#.*//' | while read -r target; do
    case $target in
      '' | *://* | mailto:*) continue ;;
    esac
    [ -e "$(dirname "$doc")/$target" ] || { echo "the installed ${doc#"$scratch/prefix/"} links $target, which is not installed" >&2; exit 1; }
  done
done

page="$scratch/prefix/$mandir/man1/tarq-host.1"
if command -v man > /dev/null; then
  MANWIDTH=200 man -l "$page" > "$scratch/page.txt" 2> "$scratch/page.err"
  [ ! -s "$scratch/page.err" ] || { echo "man -l $page complained:" >&2; cat "$scratch/page.err" >&2; exit 1; }
  # Blanks squeezed: the page is indented, its text as --help lays it out.
  sed 's/^[[:blank:]]*//; s/[[:blank:]][[:blank:]]*/ /g' "$scratch/page.txt" > "$scratch/page.lines"
  "$scratch/prefix/$bindir/tarq-host" --help | sed 's/^[[:blank:]]*//; s/[[:blank:]][[:blank:]]*/ /g' | while read -r line; do
    [ -z "$line" ] || grep -qxF -- "$line" "$scratch/page.lines" ||
      { echo "the man page lacks the --help line: $line" >&2; cat "$scratch/page.txt" >&2; exit 1; }
  done
else
  echo "SKIPPED rendering the man page: man is not installed (Debian package man-db)" >&2
fi

mkdir "$scratch/elsewhere"
cd "$scratch/elsewhere"
"$scratch/prefix/$bindir/tarq-host" "0 1 -1 1 0 1 0.5 2" > run.log
grep -q "^result: $scratch/elsewhere/tarq-run/0_1_-1_1_0_1_0.5_2/tasks/tarq/result.dat\$" run.log || { cat run.log >&2; exit 1; }
actual=$(sort tarq-run/0_1_-1_1_0_1_0.5_2/tasks/tarq/result.dat)
if [ "$actual" != "$(sort "$roots")" ]; then
  echo "the installed tarq-host gave another result:" >&2
  cat tarq-run/0_1_-1_1_0_1_0.5_2/tasks/tarq/result.dat >&2
  exit 1
fi
echo "installed and ran in $scratch"
