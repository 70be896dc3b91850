#!/bin/sh
# The folders of src/ as rooms: each C++ file's #include "name" that names
# a header of another folder is an arrow from its folder to that one, and the
# arrows must form no cycle, so that every room can be built, read and
# tested with only the rooms beneath it. And no room holds more than
# $largest_share percent of the C++ lines under src/, so that none grows back
# into several concepts under one name. A name is looked for in the
# including file's own folder first, as the compiler does; a name with a
# folder in it (tezmor/tezmor.h) is the public include folder's, outside src/.
# Usage: rooms_test.sh <source tree>
set -eu
src="$1/src"
largest_share=27

find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) | sort | awk -v src="$src/" -v largest_share="$largest_share" '
function room_of(path) {
  sub("^" src, "", path)
  sub("/.*", "", path)
  return path
}
function base_of(path) {
  sub(".*/", "", path)
  return path
}
{ files[NR] = $0; lines_of[room_of($0)] += 0; rooms[room_of($0)] = 1; holders[base_of($0)] = holders[base_of($0)] " " room_of($0) }
END {
  failed = 0
  for (i = 1; i <= NR; i++) {
    file = files[i]; from = room_of(file)
    while ((getline line < file) > 0) {
      lines_of[from]++; total++
      if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
      name = line; sub(/^[^"]*"/, "", name); sub(/".*/, "", name)
      if (name ~ /\//) continue
      count = split(holders[name], in_rooms, " ")
      own = 0
      for (k = 1; k <= count; k++) if (in_rooms[k] == from) own = 1
      if (own || count == 0) continue
      if (count > 1) { printf "%s: \"%s\" is a header of more than one room:%s\n", file, name, holders[name]; failed = 1; continue }
      to = in_rooms[1]
      if (!((from, to) in arrow)) { arrow[from, to] = file; out[from]++ }
    }
    close(file)
  }
  # Takes away, again and again, every room with no arrow to a room still
  # there; what cannot be taken away lies on a cycle.
  left = 0
  for (r in rooms) { there[r] = 1; left++ }
  do {
    removed = 0
    for (r in there) {
      outgoing = 0
      for (t in there) if ((r, t) in arrow) outgoing = 1
      if (!outgoing) leaving[++removed] = r
    }
    for (k = 1; k <= removed; k++) { delete there[leaving[k]]; left-- }
  } while (removed)
  if (left > 0) {
    failed = 1
    print "rooms of src/ on a cycle of includes, or leading into one, and their arrows:"
    for (r in there) for (t in there) if ((r, t) in arrow) printf "  %s -> %s (first in %s)\n", r, t, arrow[r, t]
  }
  for (r in rooms) {
    share = 100 * lines_of[r] / total
    beneath = ""
    for (t in rooms) if ((r, t) in arrow) beneath = beneath " " t
    printf "src/%s: %d lines (%.1f%%), includes headers of:%s\n", r, lines_of[r], share, beneath
    if (share > largest_share) {
      printf "src/%s holds %.1f%% of the %d C++ lines under src/, more than %d%%\n", r, share, total, largest_share
      failed = 1
    }
  }
  exit failed
}'
