#!/bin/sh
# installed_tool_test.sh install|package BUILD_DIR SAMPLE_IMAGE
#   install: `cmake --install` into a scratch prefix;
#   package: `cpack -G DEB` into a scratch folder, then `dpkg-deb -x`; the
#            package must depend on the imaging library and the C++ runtime.
# Either way the tree must hold the binary, the batch script and the manual
# page, the page must render without a warning, and the installed tool must
# give the same bytes as the built one.
set -eu
mode=$1 build=$2 sample=$3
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
    for library in libfreeimage3 libstdc++6; do
      case ", $depends" in *", $library "* | *", $library,"* | *", $library") ;; *) fail "no dependency on $library" ;; esac
    done
    version=$(dpkg-deb -f "$package" Version)
    [ "$version" = "$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")" ] ||
      fail "package version $version is not the project's"
    dpkg-deb -x "$package" "$scratch/unpacked"
    root=$scratch/unpacked/usr
    ;;
  *) fail "unknown mode $mode" ;;
esac

for file in bin/tezmor bin/tezmor-batch; do [ -x "$root/$file" ] || fail "$file missing or not executable"; done
page=$root/share/man/man1/tezmor.1
[ -f "$page" ] || fail "share/man/man1/tezmor.1 missing"
warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man -l warns: $warnings"
grep -q "^\\.TH TEZMOR 1 .*\"tezmor $(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")\"" "$page" ||
  fail "the manual page does not carry the project's version"

mkdir "$scratch/built" "$scratch/installed"
(cd "$scratch/built" && "$build/tezmor" "$sample" 0.5) || fail "the built tool failed"
(cd "$scratch/installed" && "$root/bin/tezmor" "$sample" 0.5) || fail "the installed tool failed"
cmp "$scratch/built/filtered.tif" "$scratch/installed/filtered.tif" || fail "the installed tool gives other bytes"

# The batch script finds the tool beside itself, as installed.
env -u TEZMOR PATH=/usr/bin:/bin "$root/bin/tezmor-batch" 0.5 "$scratch/batch" "$sample" || fail "tezmor-batch failed"
cmp "$scratch/built/filtered.tif" "$scratch/batch/$(basename "$sample" .png).tif" || fail "tezmor-batch gives other bytes"
echo "The $mode tree holds a working tezmor, tezmor-batch and manual page."
