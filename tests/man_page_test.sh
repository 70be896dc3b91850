#!/bin/sh
# man_page_test.sh MAN_PAGE MESSAGES_CPP
# The manual page renders without a single warning, and lists every message
# of the source file that holds them (the tool's console.cpp, the library's
# tezmor.cpp): each text literal, its printf conversions standing for any
# text, appears on one line of the rendered page.
set -eu
page=$1 console=$2

warnings=$( { groff -man -ww -z "$page"; groff -man -ww -z -Tascii "$page"; } 2>&1)
if [ -n "$warnings" ]; then
  printf 'groff warns about %s:\n%s\n' "$page" "$warnings"
  exit 1
fi

rendered=$(mktemp)
trap 'rm -f "$rendered"' EXIT
# A line length too wide for any message to wrap, plain characters only.
groff -man -Tascii -rLL=1000n -P-c -P-b -P-o -P-u "$page" >"$rendered"

# Every "..." literal outside the #include lines, with its escapes undone and
# its line ends and surrounding blanks dropped. Literals with no word outside
# their conversions ("%s\n", "\n*** ") carry no text of their own.
missing=$(grep -v '^#' "$console" | grep -o '"\([^"\\]\|\\.\)*"' |
  sed -e 's/^"//' -e 's/"$//' -e 's/\\n//g' -e 's/\\"/"/g' -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' |
  while IFS= read -r literal; do
    [ -n "$(printf '%s' "$literal" | sed 's/%[a-z]//g' | tr -d -c 'A-Za-z')" ] || continue
    pattern=$(printf '%s' "$literal" | sed -e 's/[][\\.*^$]/\\&/g' -e 's/%[a-z]/.*/g')
    grep -q -- "$pattern" "$rendered" || printf '  %s\n' "$literal"
  done)
if [ -n "$missing" ]; then
  printf 'The manual page does not list:\n%s\n' "$missing"
  exit 1
fi
echo "Every message of $console is listed in $page."
