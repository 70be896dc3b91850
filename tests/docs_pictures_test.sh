#!/bin/sh
# docs_pictures_test.sh BUILD_DIR SOURCE_DIR
# The README's pictures under docs/ are what scripts/render-docs makes now,
# pixel for pixel.
set -eu
build=$1 source=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tezmor-docs-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
sh "$source/scripts/render-docs" "$build" "$scratch" >/dev/null
for picture in before-after.png bspline-weight.png; do
  "$build/docs-figures" same "$source/docs/$picture" "$scratch/$picture" ||
    { echo "docs/$picture is not what scripts/render-docs makes: run it and commit the result"; exit 1; }
done
echo "docs/ holds what scripts/render-docs makes."
