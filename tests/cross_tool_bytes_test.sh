#!/bin/sh
# cross_tool_bytes_test.sh REFERENCE_TOOL TOOL SAMPLE [EMULATOR...]
# A tool built for another architecture, started through its emulator, gives
# the reference tool's filtered.tif byte for byte, its status and its lines,
# for the bundled colour picture and a grey one, at ratios that reduce past
# the column scale where colour lanes change layout (0.2), reduce, keep the
# size, enlarge, and take weights that do not repeat (0.73, 3.7).
set -eu
# The tools run in folders of their own: paths are made absolute first.
absolute() { case $1 in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac }
reference=$(absolute "$1") tool=$(absolute "$2") sample=$3
shift 3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$sample" "$work/colour.png"
# A grey picture of the sample's kinds of content, written as a binary PGM:
# gradients, rings of hard edges, fine stripes and a checkerboard.
perl -e '
  my ($width, $height) = (480, 320);
  print "P5\n$width $height\n255\n";
  for my $y (0 .. $height - 1) {
    for my $x (0 .. $width - 1) {
      my $level = 180 * $x / ($width - 1) + 60 * $y / ($height - 1);
      my $distance = sqrt(($x - 150) ** 2 + ($y - 160) ** 2);
      $level = 250 if $distance < 110 && int($distance / 11) % 2 == 0;
      $level = (int($x / 4) + int($y / 20)) % 2 ? 20 : 235 if $x > 300 && $x < 440 && $y > 40 && $y < 280;
      print pack("C", $level);
    }
  }' >"$work/grey.pgm"

# run_in DIRECTORY INPUT RATIO COMMAND...: the tool's lines and status,
# with its filtered.tif left in DIRECTORY.
run_in() {
  directory=$1 input=$2 ratio=$3
  shift 3
  mkdir "$directory"
  status=0
  (cd "$directory" && "$@" "$work/$input" "$ratio") >"$directory.lines" 2>&1 || status=$?
  echo "status $status" >>"$directory.lines"
}

cases=0 failures=0
for input in colour.png grey.pgm; do
  for ratio in 0.2 0.5 0.73 1 2 3.7; do
    case=$work/$input-$ratio cases=$((cases + 1))
    run_in "$case.reference" "$input" "$ratio" "$reference"
    run_in "$case.cross" "$input" "$ratio" "$@" "$tool"
    if ! cmp -s "$case.reference.lines" "$case.cross.lines"; then
      printf '%s at %s: the lines and status differ\n--- reference\n%s\n--- cross-built\n%s\n' "$input" "$ratio" \
        "$(cat "$case.reference.lines")" "$(cat "$case.cross.lines")"
      failures=$((failures + 1))
    elif [ ! -f "$case.reference/filtered.tif" ]; then
      printf '%s at %s: the reference tool wrote no filtered.tif\n' "$input" "$ratio"
      failures=$((failures + 1))
    elif ! cmp "$case.reference/filtered.tif" "$case.cross/filtered.tif"; then
      printf '%s at %s: filtered.tif differs\n' "$input" "$ratio"
      failures=$((failures + 1))
    fi
  done
done
[ "$failures" -eq 0 ] || exit 1
echo "$cases files of the cross-built tool are the reference tool's, byte for byte"
