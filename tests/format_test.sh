#!/bin/sh
# Fails when a C++ file of the project is not laid out as .clang-format says.
# Usage: format_test.sh SOURCE_DIR
set -eu
cd "$1"
unformatted=""
for file in $(find src tests bench fuzz scripts -name '*.cpp' -o -name '*.h' | sort); do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted="$unformatted $file"
done
if [ -n "$unformatted" ]; then
  echo "Not formatted (run clang-format -i on them):$unformatted"
  exit 1
fi
