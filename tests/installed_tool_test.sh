#!/bin/sh
# installed_tool_test.sh install|package BUILD_DIR SAMPLE_IMAGE [EXTRA_FLAGS]
#   install: `cmake --install` into a scratch prefix;
#   package: `cpack -G DEB` into a scratch folder, then `dpkg-deb -x`; the
#            package must depend on the imaging library, the C++ runtime and
#            GNU parallel, and Debian's checker, lintian, must find neither an
#            error nor a warning in it, nor in the library's packages
#            (libtezmor1, whose shlibs file tells dpkg-shlibdeps what to
#            depend on, and libtezmor-dev, which needs it), nor in
#            python3-tezmor, the Python module's package, where the module
#            is built; programs build against the library's packages
#            unpacked (EXTRA_FLAGS go to every compile and link, as in
#            library_consumer_test.sh).
# Either way the tree must hold the binary, the batch script and their
# compressed manual pages, the pages must render without a warning, and the
# installed tool must give the same bytes as the built one.
set -eu
mode=$1 build=$2 sample=$3 extra=${4:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tezmor-$mode-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

case $mode in
  install)
    root=$scratch/prefix
    cmake --install "$build" --prefix "$root" >"$scratch/log" 2>&1 || { cat "$scratch/log"; fail "cmake --install"; }
    ;;
  package)
    (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch") >"$scratch/log" 2>&1 ||
      { cat "$scratch/log"; fail "cpack -G DEB"; }
    set -- "$scratch"/tezmor_*.deb
    if [ $# -ne 1 ] || [ ! -f "$1" ]; then fail "cpack made no single package: $*"; fi
    package=$1
    depends=$(dpkg-deb -f "$package" Depends)
    echo "Depends: $depends"
    for library in libfreeimage3 libstdc++6 parallel; do
      case ", $depends" in *", $library "* | *", $library,"* | *", $library") ;; *) fail "no dependency on $library" ;; esac
    done
    version=$(dpkg-deb -f "$package" Version)
    [ "$version" = "$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")" ] ||
      fail "package version $version is not the project's"
    packages=$package
    for name in libtezmor1 libtezmor-dev; do
      set -- "$scratch/${name}_"*.deb
      [ -f "$1" ] || fail "cpack made no $name package"
      packages="$packages $1"
    done
    shlibs=$(dpkg-deb --ctrl-tarfile "$scratch"/libtezmor1_*.deb | tar -xO ./shlibs)
    [ "$shlibs" = "libtezmor 1 libtezmor1 (>= $version)" ] || fail "libtezmor1's shlibs file says '$shlibs'"
    case $(dpkg-deb -f "$scratch"/libtezmor-dev_*.deb Depends) in
      "libtezmor1 (= $version)"*) ;;
      *) fail "libtezmor-dev does not depend on libtezmor1 $version" ;;
    esac
    if [ -f "$build/python/tezmor/__init__.py" ]; then
      packages="$packages $(echo "$scratch"/python3-tezmor_*.deb)"
      [ -f "${packages##* }" ] || fail "cpack made no python3-tezmor package"
    fi
    command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps installs it)"
    for package in $packages; do
      # Tags of the levels "information" and below are advice, not faults.
      lintian --fail-on error,warning --no-tag-display-limit "$package" >"$scratch/lintian" 2>&1 ||
        { cat "$scratch/lintian"; fail "lintian finds errors or warnings in ${package##*/}"; }
      grep '^[EW]: ' "$scratch/lintian" && fail "lintian reports errors or warnings in ${package##*/}"
      echo "lintian: no errors, no warnings in ${package##*/}"
      dpkg-deb -x "$package" "$scratch/unpacked"
    done
    root=$scratch/unpacked/usr
    sh "$(dirname "$0")/library_consumer_test.sh" "$build" "$(dirname "$0")/.." "$extra" "$root" ||
      fail "programs do not build against the library's packages"
    ;;
  *) fail "unknown mode $mode" ;;
esac

for file in bin/tezmor bin/tezmor-batch; do [ -x "$root/$file" ] || fail "$file missing or not executable"; done
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
for name in tezmor tezmor-batch; do
  page=$root/share/man/man1/$name.1.gz
  [ -f "$page" ] || fail "share/man/man1/$name.1.gz missing"
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man -l warns about $name.1: $warnings"
  gzip -d -c "$page" | grep -q "^\\.TH [-A-Z\\]* 1 .*\"tezmor $version\"" ||
    fail "the manual page of $name does not carry the project's version"
done

mkdir "$scratch/built" "$scratch/installed"
(cd "$scratch/built" && "$build/tezmor" "$sample" 0.5) || fail "the built tool failed"
(cd "$scratch/installed" && "$root/bin/tezmor" "$sample" 0.5) || fail "the installed tool failed"
cmp "$scratch/built/filtered.tif" "$scratch/installed/filtered.tif" || fail "the installed tool gives other bytes"

# The batch script finds the tool beside itself, as installed.
mkdir "$scratch/home"
env -u TEZMOR HOME="$scratch/home" PATH=/usr/bin:/bin "$root/bin/tezmor-batch" 0.5 "$scratch/batch" "$sample" || fail "tezmor-batch failed"
cmp "$scratch/built/filtered.tif" "$scratch/batch/$(basename "$sample" .png).tif" || fail "tezmor-batch gives other bytes"

# The Python module, where it is built, imports from the tree and gives the
# built module's pixels.
if [ -f "$build/python/tezmor/__init__.py" ]; then
  modules=$(find "$root" -path '*/dist-packages/tezmor/__init__.py' -o -path '*/site-packages/tezmor/__init__.py')
  [ -n "$modules" ] || fail "no Python module in the tree"
  modules=${modules%/tezmor/__init__.py}
  check='import numpy, sys, tezmor
assert tezmor.__file__.startswith(sys.argv[1]), tezmor.__file__
a = numpy.arange(35 * 23 * 3, dtype=numpy.uint8).reshape(35, 23, 3)
print(tezmor.resize(a, 1.7).tobytes().hex())'
  installed=$(PYTHONPATH=$modules /usr/bin/python3 -c "$check" "$modules") || fail "the installed module fails"
  built=$(PYTHONPATH=$build/python /usr/bin/python3 -c "$check" "$build/python") || fail "the built module fails"
  [ "$installed" = "$built" ] || fail "the installed module gives other pixels"
fi
echo "The $mode tree holds a working tezmor, tezmor-batch and manual page."
