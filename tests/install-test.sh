#!/bin/sh
# Installs into a fresh prefix and runs the installed tarq-host from an
# unrelated folder, with no options: it must find its own library and worker.
# The installed documentation links only what is installed, the man page
# renders with its sections and every option, and the bash completion
# completes subcommands, options and their values.
set -eu
build=$1 bindir=$2 libdir=$3 includedir=$4 docdir=$5 mandir=$6 roots=$7 datadir=$8
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" > /dev/null
for f in "$bindir"/tarq-cli "$bindir"/tarq-batch "$bindir"/tarq-host "$libdir"/libtarq-srv.so "$includedir"/tarq/tarq.h \
         "$includedir"/tarq-srv.h "$docdir"/README.md "$docdir"/QuorbProblemC.java "$docdir"/copyright \
         "$mandir"/man1/tarq-host.1 "$datadir"/bash-completion/completions/tarq-host; do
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
  for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES "SEE ALSO"; do
    grep -qx -- "$section" "$scratch/page.txt" ||
      { echo "the man page lacks its $section section:" >&2; cat "$scratch/page.txt" >&2; exit 1; }
  done
  # Every option of the help is described, and every exit status.
  "$scratch/prefix/$bindir/tarq-host" --help | sed -n 's/^  \(-[^ ,]*\).*/\1/p' | while read -r option; do
    grep -q -- "^ *$option\b" "$scratch/page.txt" ||
      { echo "the man page's OPTIONS lack $option" >&2; cat "$scratch/page.txt" >&2; exit 1; }
  done
  for status in 0 1 2 3 4 75 130 255; do
    grep -Eq -- "^ +$status( |\$)" "$scratch/page.txt" || { echo "the man page's EXIT STATUS lacks $status" >&2; exit 1; }
  done
else
  echo "SKIPPED rendering the man page: man is not installed (Debian package man-db)" >&2
fi

completion="$scratch/prefix/$datadir/bash-completion/completions/tarq-host"
complete_line=$(bash -c '. "$1" && complete -p tarq-host' sh "$completion")
[ "$complete_line" = "complete -o filenames -F _tarq_host tarq-host" ] ||
  { echo "sourcing $completion gave: $complete_line" >&2; exit 1; }
# What it offers for the words typed so far, the last one being completed.
completes() {
  bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tarq_host; echo "${COMPREPLY[*]}"' sh "$completion" "$@"
}
offered() { completes "$@" | tr ' ' '\n' | sort | tr '\n' ' ' | sed 's/ $//'; }
check() {
  expected=$1
  shift
  got=$(offered "$@")
  [ "$got" = "$expected" ] || { echo "completing '$*' offered '$got', not '$expected'" >&2; exit 1; }
}
check "status" tarq-host sta
check "--workdir" tarq-host status --w
check "--engine" tarq-host run --en
check "local slurm" tarq-host run --engine ""
check "status" tarq-host help st
check "" tarq-host work --j
check "--jobs --json" tarq-host --j
check "-j" tarq-host -j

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
