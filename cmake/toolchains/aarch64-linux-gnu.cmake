# Builds for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) against the arm64 libraries installed beside the
# machine's own (dpkg --add-architecture arm64; libfreeimage-dev:arm64 and
# the rest, which scripts/install-deps installs):
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Debian's cross compiler already searches /usr/include/aarch64-linux-gnu and
# /usr/lib/aarch64-linux-gnu, and CMake's searches take the same
# lib/aarch64-linux-gnu folders from CMAKE_LIBRARY_ARCHITECTURE, so no
# sysroot is needed. The project's own flags, -ffp-contract=off among them,
# come from its targets as in every build: the compiler fuses multiplies and
# adds by default on this architecture.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The build's own programs (the tests' listing at build time, ctest's runs)
# start through qemu's user-mode emulator, which needs no binfmt entry; the
# arm64 C library (libc6:arm64) gives it the dynamic loader at its usual path.
find_program(TEZMOR_AARCH64_EMULATOR NAMES qemu-aarch64 qemu-aarch64-static)
if(TEZMOR_AARCH64_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TEZMOR_AARCH64_EMULATOR}")
endif()

# Headers and libraries from the arm64 folders only; programs (sh, gzip,
# dpkg-shlibdeps) from the machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
