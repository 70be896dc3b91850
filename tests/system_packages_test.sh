#!/bin/sh
# system_packages_test.sh BUILD_DIR
# Installs this build's Debian packages on this machine with apt, as
# docs/packages.md does (tezmor, libtezmor1, libtezmor-dev, and
# python3-tezmor where the module is built), imports the module as root so that Python writes
# bytecode of its own beside the sources, and removes them again with apt.
# Then dpkg must know none of them in any state (a package kept for its
# postrm or conffiles shows as "rc"), nothing dpkg -L listed may be left on
# disk unless it was there before, the loader's cache must no longer name the
# library, and apt and dpkg must not have warned.
# Skipped, status 77 with the reason, when not root, without apt, or when
# dpkg already knows a tezmor package, so that a developer's own
# installation is never touched. apt may install and remove the build's
# packages only: their dependencies are those scripts/install-deps installs.
set -eu
build=$1

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}

packages="tezmor libtezmor1 libtezmor-dev"
[ -f "$build/python/tezmor/__init__.py" ] && packages="$packages python3-tezmor"
[ "$(id -u)" -eq 0 ] || skip "installing packages on this machine needs root"
for tool in apt-get dpkg-query flock; do command -v "$tool" >/dev/null || skip "no $tool here"; done

# One run at a time on this machine, whichever checkout it comes from.
lock_dir=/run/lock
[ -d "$lock_dir" ] || lock_dir=${TMPDIR:-/tmp}
exec 9>>"$lock_dir/tezmor-system-packages-test.lock"
flock 9

# The state dpkg records for a package: empty when it knows none.
state_of() { dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null || true; }
for package in $packages; do
  state=$(state_of "$package")
  case $state in
    "" | not-installed) ;;
    *) skip "$package is already known to dpkg here ($state); this test leaves it alone" ;;
  esac
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tezmor-system-packages-test.XXXXXX")
installed="" left=""
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 "$@"; }
cleanup() {
  # A failure after installing must not leave the packages, nor what their
  # removal left, behind.
  if [ -n "$installed" ]; then
    # shellcheck disable=SC2086 # one word per package, per path
    dpkg --purge $packages >/dev/null 2>&1 || true
    # shellcheck disable=SC2086
    [ -z "$left" ] || rm -rf $left
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
# apt reads local packages as its own unprivileged user.
chmod 755 "$scratch"

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch") >"$scratch/log" 2>&1 ||
  { cat "$scratch/log"; fail "cpack -G DEB"; }
files=""
for package in $packages; do
  set -- "$scratch/${package}_"*.deb
  [ -f "$1" ] || fail "cpack made no $package package"
  files="$files $1"
done

# Which of the packages' paths the machine already has (folders such as
# /usr/share/doc): every other one must go with the packages.
for file in $files; do
  dpkg-deb --fsys-tarfile "$file" | tar -t | sed -e 's,^\./,/,' -e 's,/$,,' -e '/^$/d'
done | sort -u >"$scratch/paths"
while IFS= read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done <"$scratch/paths" >"$scratch/there-before"

# apt must install exactly the build's packages, nothing from elsewhere.
# shellcheck disable=SC2086 # one word per file
apt_get install -s --no-install-recommends $files >"$scratch/plan" 2>&1 || { cat "$scratch/plan"; fail "apt-get install -s"; }
# shellcheck disable=SC2086
sorted_packages=$(printf '%s\n' $packages | sort)
[ "$(sed -n 's/^Inst \([^ :]*\).*/\1/p' "$scratch/plan" | sort)" = "$sorted_packages" ] ||
  { cat "$scratch/plan"; fail "apt would install more than the build's packages (scripts/install-deps installs what they need)"; }
installed=yes
# shellcheck disable=SC2086
apt_get install -y --no-install-recommends $files >"$scratch/install" 2>&1 ||
  { cat "$scratch/install"; fail "apt-get install"; }
for package in $packages; do
  [ "$(state_of "$package")" = installed ] || fail "$package is not installed: $(state_of "$package")"
  dpkg -L "$package" >>"$scratch/listed"
done
ldconfig -p | grep -q '^[[:space:]]*libtezmor\.so\.1 ' || fail "the loader's cache does not name libtezmor.so.1 (the trigger)"

case " $packages " in
  *" python3-tezmor "*)
    # The postinst compiled the module's bytecode; an optimised import by root
    # writes more of its own (and the environment may ask for none).
    (cd / && env -u PYTHONDONTWRITEBYTECODE -u PYTHONPATH /usr/bin/python3 -O -c 'import tezmor; tezmor.resize') ||
      fail "the installed module does not import"
    for tag in "" .opt-1; do
      set -- /usr/lib/python3/dist-packages/tezmor/__pycache__/__init__.cpython-*"$tag".pyc
      [ -f "$1" ] || fail "no __init__.cpython-*$tag.pyc beside the installed module, so its removal is not tested"
    done
    ;;
esac

# shellcheck disable=SC2086
apt_get remove -s $packages >"$scratch/plan" 2>&1 || { cat "$scratch/plan"; fail "apt-get remove -s"; }
[ "$(sed -n 's/^Remv \([^ :]*\).*/\1/p' "$scratch/plan" | sort)" = "$sorted_packages" ] ||
  { cat "$scratch/plan"; fail "apt would remove more than the build's packages"; }
# shellcheck disable=SC2086
apt_get remove -y $packages >"$scratch/remove" 2>&1 || { cat "$scratch/remove"; fail "apt-get remove"; }

problems=""
if grep -i -e 'warning' -e '^W:' "$scratch/remove"; then problems="$problems; apt or dpkg warned while removing"; fi
for package in $packages; do
  state=$(state_of "$package")
  [ -z "$state" ] || [ "$state" = not-installed ] || problems="$problems; $package is left in the state $state"
done
while IFS= read -r path; do
  [ "$path" != /. ] || continue
  grep -qxF -- "$path" "$scratch/there-before" && continue
  if [ -e "$path" ] || [ -L "$path" ]; then left="$left $path"; fi
done <"$scratch/listed"
[ -z "$left" ] || problems="$problems; left on disk:$left"
if ldconfig -p | grep 'libtezmor\.so'; then problems="$problems; the loader's cache still names the library"; fi
[ -z "$problems" ] || fail "after apt remove: ${problems#; }"
installed=""
echo "Installed and removed $packages: nothing left."
