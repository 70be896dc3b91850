#!/bin/sh
# library_consumer_test.sh BUILD_DIR SOURCE_DIR [EXTRA_FLAGS [PREFIX]]
# Installs the build into a scratch prefix (or takes PREFIX, a tree already
# installed, such as the library's packages unpacked) and, there:
# libtezmor.so.1 has its
# SONAME and exports the C API alone; its manual page renders; the README's C
# example, built through pkg-config (shared and static) and through
# find_package(tezmor) (shared and static), runs and writes the same file
# every way. EXTRA_FLAGS go to every compile and link (the sanitizers, for a
# build that has them).
set -eu
build=$1 source=$2 extra=${3:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tezmor-consumer-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

prefix=${4:-}
if [ -z "$prefix" ]; then
  prefix=$scratch/prefix
  cmake --install "$build" --prefix "$prefix" >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "cmake --install"; }
fi
set -- "$prefix"/lib*/libtezmor.so.1 "$prefix"/lib*/*/libtezmor.so.1
for library in "$@"; do [ -e "$library" ] && break; done
[ -e "$library" ] || fail "no libtezmor.so.1 installed"
libdir=$(dirname "$library")

soname=$(objdump -p "$library" | sed -n 's/^ *SONAME *//p')
[ "$soname" = libtezmor.so.1 ] || fail "SONAME is '$soname'"
exported=$(nm -D --defined-only "$library" | awk '$2 ~ /^[TDBRVW]$/ { print $3 }' | sort | tr '\n' ' ')
expected="tezmor_error_message tezmor_output_size tezmor_release_threads tezmor_resample tezmor_resample_ex \
tezmor_resample_to_tiff tezmor_resample_to_tiff_ex tezmor_set_signal_cleanup tezmor_version tezmor_write_tiff \
tezmor_write_tiff_ex "
[ "$exported" = "$expected" ] || fail "exports '$exported', not the API alone"

page=$prefix/share/man/man3/tezmor.3.gz
[ -f "$page" ] || fail "share/man/man3/tezmor.3.gz missing"
warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man -l warns about tezmor.3: $warnings"

# The first C block of the README's section on the library.
awk '/^## C library/ { section = 1 } section && /^```c$/ { inside = 1; next } inside && /^```$/ { exit }
     inside { print }' "$source/README.md" >"$scratch/example.c"
[ -s "$scratch/example.c" ] || fail "no C example in the README's C library section"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086 # pkg-config's words are separate arguments
cc -std=c99 -Wall -Wextra -Werror $extra -o "$scratch/pkg_shared" "$scratch/example.c" \
  $(pkg-config --cflags --libs tezmor) -Wl,-rpath,"$libdir" || fail "the example does not build through pkg-config"
# shellcheck disable=SC2046,SC2086
cc -std=c99 $extra -o "$scratch/pkg_static" "$scratch/example.c" $(pkg-config --cflags tezmor) "$libdir/libtezmor.a" \
  $(pkg-config --static --libs tezmor | sed 's/-ltezmor//') || fail "the example does not link statically"
mkdir "$scratch/project"
cp "$source/tests/library_consumer/CMakeLists.txt" "$scratch/example.c" "$scratch/project/"
cmake -S "$scratch/project" -B "$scratch/project/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS="$extra" \
  -DCMAKE_BUILD_RPATH="$libdir" >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "find_package(tezmor)"; }
cmake --build "$scratch/project/build" >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "the CMake project"; }

for program in "$scratch/pkg_shared" "$scratch/pkg_static" "$scratch/project/build/example_shared" \
  "$scratch/project/build/example_static"; do
  name=$(basename "$program")
  mkdir "$scratch/run_$name"
  line=$(cd "$scratch/run_$name" && "$program") || fail "$name failed"
  [ "$line" = "libtezmor $(pkg-config --modversion tezmor): scaled.tif, 160 x 120" ] || fail "$name says '$line'"
  cmp "$scratch/run_pkg_shared/scaled.tif" "$scratch/run_$name/scaled.tif" || fail "$name writes another file"
done
echo "The installed libtezmor exports its API alone and builds the README's example four ways."
