#!/bin/sh
# global_symbols_test.sh NM FILE...
# Every symbol that FILE (a static library, a shared object) defines for
# others to link is the C API (tezmor_...), a Python module's entry
# (PyInit_...), or a C++ name inside a namespace: tezmor's own, or the
# standard library's and pybind11's template instances, which every program
# that instantiates them shares. A C++ name of the global namespace, or a
# C name of the engine's, would clash with a host program's own.
set -eu
nm=$1
shift
status=0
for file in "$@"; do
  [ -e "$file" ] || {
    echo "FAIL: $file missing"
    exit 1
  }
  # Mangled: a nested name (N, with its qualifiers) or a local one (Z) opens
  # with its outermost namespace; typeinfo (TI, TS), vtables (TV, TT), guard
  # variables (GV) and thread-local wrappers (TH, TW) are those of a name.
  # Typeinfo of a function type (F, P...F) names none. AddressSanitizer marks
  # each global with one of its own, __odr_asan.<the global's name>.
  global=$("$nm" -g --defined-only "$file" 2>/dev/null | awk 'NF == 3 { print $3 }' | sed 's/^__odr_asan\.//' | grep -vE \
    '^(tezmor_|PyInit_|DW\.ref\.|_Z(T[VIST]|GV|TH|TW|GR)?Z*(N[rVKRO]*)?(6tezmor|St|S[absiod]|9__gnu_cxx|8pybind11|10__cxxabiv1)|_ZT[IS]P*F)' |
    sort -u) || true
  if [ -n "$global" ]; then
    echo "FAIL: $file defines names outside tezmor's namespace:"
    echo "$global" | c++filt | sed 's/^/  /'
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "Every name defined in $* is tezmor's C API or inside a namespace."
exit "$status"
