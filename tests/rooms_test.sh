#!/bin/sh
# The folders of src/ as rooms, and the arrows between them, of three kinds:
#   include  a C++ file's #include "name" of a header of another folder (the
#            name looked for in the including file's own folder first, as
#            the compiler does; a name with a folder in it, tezmor/tezmor.h,
#            is the public include folder's, outside src/);
#   link     a target_link_libraries of one folder's target naming another
#            folder's target;
#   object   a symbol that a room's built library uses and another room's
#            defines (given ROOM=ARCHIVE arguments: the room of a symbol is
#            its namespace, tezmor::<room>::).
# Together the arrows must form no cycle, so that every room can be built,
# read and tested with only the rooms beneath it. And no room holds more
# than $largest_share percent of the C++ lines under src/, so that none
# grows back into several concepts under one name.
# Usage: rooms_test.sh <source tree> [room=archive]...
set -eu
src="$1/src"
shift
largest_share=27
arrows=$(mktemp)
trap 'rm -f "$arrows"' EXIT

# Link arrows: every target's folder, then each target_link_libraries of a
# target (its lines joined) naming targets of other folders.
for file in "$src"/*/CMakeLists.txt; do
  room=${file%/CMakeLists.txt}
  room=${room##*/}
  sed 's/#.*//' "$file" | tr '\n' ' ' | tr ')' '\n' | sed -n "s/.*add_\(library\|executable\)( *\([A-Za-z0-9_]*\) .*/$room \2/p"
done >"$arrows.targets"
for file in "$src"/*/CMakeLists.txt; do
  sed 's/#.*//' "$file" | tr '\n' ' ' | tr ')' '\n' | sed -n 's/.*target_link_libraries( *\(.*\)/\1/p' |
    while read -r target rest; do
      for word in $rest; do echo "$target $word"; done
    done
done | awk -v list="$arrows.targets" '
  BEGIN { while ((getline line < list) > 0) { split(line, f, " "); room_of[f[2]] = f[1] } }
  ($1 in room_of) && ($2 in room_of) && room_of[$1] != room_of[$2] {
    print room_of[$1], room_of[$2], "link", $1 " links " $2
  }' >>"$arrows"
rm -f "$arrows.targets"

# Object arrows: the symbols of other rooms' namespaces that a room's
# library uses and does not define itself.
for pair in "$@"; do
  room=${pair%%=*} archive=${pair#*=}
  { nm -C --defined-only "$archive" | sed -n 's/^[0-9a-f]* [A-Za-z] /defined /p'
    nm -C --undefined-only "$archive" | sed -n 's/^ *U /used /p'; } 2>/dev/null |
    awk -v room="$room" '
      { kind = $1; sub(/^[a-z]+ /, "") }
      kind == "defined" { own[$0] = 1; next }
      !($0 in own) && match($0, /^tezmor::[a-z_]+::/) {
        to = substr($0, 9, RLENGTH - 10)
        if (to != room && !(to in seen)) { seen[to] = 1; print room, to, "object", "uses " $0 }
      }'
done >>"$arrows"

find "$src" -type f \( -name '*.cpp' -o -name '*.h' \) | sort | awk -v src="$src/" -v largest_share="$largest_share" -v given="$arrows" '
function room_of(path) {
  sub("^" src, "", path)
  sub("/.*", "", path)
  return path
}
function base_of(path) {
  sub(".*/", "", path)
  return path
}
function add_arrow(from, to, kind, where) {
  if (!((from, to) in arrow)) arrow[from, to] = kind " (" where ")"
  kinds[from, to] = kinds[from, to] (index(kinds[from, to], kind) ? "" : " " kind)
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
      add_arrow(from, in_rooms[1], "include", file)
    }
    close(file)
  }
  while ((getline line < given) > 0) {
    split(line, f, " ")
    where = line; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", where)
    if ((f[1] in rooms) && (f[2] in rooms)) add_arrow(f[1], f[2], f[3], where)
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
    print "rooms of src/ on a cycle of arrows, or leading into one:"
    for (r in there) for (t in there) if ((r, t) in arrow) printf "  %s -> %s: %s, first %s\n", r, t, kinds[r, t], arrow[r, t]
  }
  for (r in rooms) {
    share = 100 * lines_of[r] / total
    beneath = ""
    for (t in rooms) if ((r, t) in arrow) beneath = beneath " " t " (" substr(kinds[r, t], 2) ")"
    printf "src/%s: %d lines (%.1f%%), arrows to:%s\n", r, lines_of[r], share, beneath
    if (share > largest_share) {
      printf "src/%s holds %.1f%% of the %d C++ lines under src/, more than %d%%\n", r, share, total, largest_share
      failed = 1
    }
  }
  exit failed
}'
