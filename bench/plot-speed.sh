#!/bin/bash
# tarq-host plot against gnuplot given every root as a point (the plot's
# former way), side by side on the same result files: wall time and peak
# memory of each, and their ratios.
#
#   bench/plot-speed.sh [BUILD_BIN] [ROUNDS]
#
# BUILD_BIN defaults to build/bin; ROUNDS (default 1) is how many times each
# side draws each file, alternating, the median counting. The 9,000-portion
# task's result is made first by tarq-host run with all cores (390 MB, a few
# seconds); its points take gnuplot about half a minute and over 1 GB.
set -euo pipefail

bin=$(cd "${1:-build/bin}" && pwd)
rounds=${2:-1}
host="$bin/tarq-host"
[[ -x $host ]] || { echo "plot-speed: no tarq-host in $bin; build first" >&2; exit 2; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "plot-speed: ROUNDS must be a positive count, not '$rounds'" >&2; exit 2; }
command -v gnuplot >/dev/null || { echo "plot-speed: needs gnuplot (apt-get install gnuplot-nox)" >&2; exit 2; }
# GNU time, for the peak resident set of the largest process of each side.
[[ -x /usr/bin/time ]] || { echo "plot-speed: needs GNU time (apt-get install time)" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tarq-plot-speed-XXXXXX")
trap 'rm -rf "$work"' EXIT

# The former plot: every root a point.
cat >"$work/points.gp" <<'EOF'
set terminal pngcairo size 1000,800 font ",11"
set output ARG2
set title ARG3 noenhanced
set xlabel "x"
set ylabel "y"
set cblabel "z of the root"
set size ratio -1
set key off
set grid front lc rgb "#bbbbbb"
set palette defined (0 "#440154", 1 "#3b528b", 2 "#21908d", 3 "#5dc863", 4 "#fde725")
plot ARG1 using 1:2:3 with points pointtype 5 pointsize 0.25 linecolor palette
EOF

# A gnuplot that draws nothing, leaving a PNG signature where the picture
# goes: tarq-host plot's own share, reading and binning, measured alone.
mkdir "$work/no-drawing"
printf '#!/bin/sh\nprintf "\\211PNG\\r\\n\\032\\n" >"$4"\n' >"$work/no-drawing/gnuplot"
chmod +x "$work/no-drawing/gnuplot"

# measure NAME COMMAND...: runs it, appends "seconds kilobytes" to $work/NAME.
measure() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/last" "$@" >/dev/null 2>"$work/err" ||
    { echo "plot-speed: $* failed:" >&2; cat "$work/err" >&2; exit 1; }
  cat "$work/last" >>"$work/$name"
}

median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

# Checks that a picture is a 1000x800 PNG.
check_picture() {
  file "$1" | grep -q "PNG image data, 1000 x 800" || { echo "plot-speed: $1 is not a 1000x800 PNG" >&2; exit 1; }
}

printf '%-34s %8s %9s %8s %9s %9s %10s %7s %8s\n' "result file" "read s" "read MiB" "plot s" "plot MiB" \
  "points s" "points MiB" "time x" "memory x"
for task in "-3 3 -6 6 0 1 0.01 50" "-3 3 -6 6 0 1 0.002 100"; do
  name=$(echo "$task" | tr ' ' '_')
  "$host" run "$task" --workdir "$work/$name/host" >/dev/null 2>"$work/err" ||
    { echo "plot-speed: tarq-host run '$task' failed:" >&2; cat "$work/err" >&2; exit 1; }
  result="$work/$name/tasks/tarq/result.dat"
  for ((r = 0; r < rounds; ++r)); do
    measure "$name.read" env PATH="$work/no-drawing:$PATH" "$host" plot "$result" -o "$work/$name-read.png"
    measure "$name.raster" "$host" plot "$result" -o "$work/$name-raster.png"
    measure "$name.points" gnuplot -c "$work/points.gp" "$result" "$work/$name-points.png" "every root as a point"
  done
  check_picture "$work/$name-raster.png"
  check_picture "$work/$name-points.png"
  read_s=$(cut -d' ' -f1 "$work/$name.read" | median)
  read_kb=$(cut -d' ' -f2 "$work/$name.read" | median)
  raster_s=$(cut -d' ' -f1 "$work/$name.raster" | median)
  raster_kb=$(cut -d' ' -f2 "$work/$name.raster" | median)
  points_s=$(cut -d' ' -f1 "$work/$name.points" | median)
  points_kb=$(cut -d' ' -f2 "$work/$name.points" | median)
  megabytes=$(($(stat -c %s "$result") / 1000000))
  awk -v label="\"$task\" ($megabytes MB)" -v ds="$read_s" -v dk="$read_kb" -v rs="$raster_s" -v rk="$raster_kb" \
    -v ps="$points_s" -v pk="$points_kb" \
    'BEGIN { printf "%-34s %8.2f %9.1f %8.2f %9.1f %9.2f %10.1f %7.1f %8.1f\n", label, ds, dk / 1024, rs, rk / 1024,
             ps, pk / 1024, ps / (rs > 0 ? rs : 0.005), pk / rk }'
  rm -rf "${work:?}/$name"
done
echo "read: tarq-host plot with a gnuplot that draws nothing; plot: tarq-host plot; points: gnuplot given every"
echo "root; MiB: peak resident set of the largest process (GNU time %M); x: the points' figure over the plot's;"
echo "medians of $rounds round(s)."
echo "Goals on the 390 MB result: time x at least 8, plot MiB under 100."
