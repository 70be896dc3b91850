# What `cmake --install` puts where, and the Debian package that `cpack -G DEB`
# makes of it. The package's dependencies are computed from the binary by
# dpkg-shlibdeps, so they follow whatever the build links; GNU parallel runs
# tezmor-batch's jobs on other hosts, and ssh carries files to and from other hosts.
install(TARGETS tezmor RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The C library in two components, as Debian splits a library: "library",
# the shared object a program runs with (libtezmor.so.1), and "development",
# what a program is built with (the header, the unversioned link, the static
# library, the pkg-config file, the CMake package, the manual page). The tool
# links the static library, so its own package needs neither.
install(TARGETS tezmor_shared tezmor_static EXPORT tezmorTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library NAMELINK_COMPONENT development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/tezmor/tezmor.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tezmor"
  COMPONENT development)
set(tezmor_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/tezmor")
install(EXPORT tezmorTargets NAMESPACE tezmor:: DESTINATION "${tezmor_cmake_dir}" COMPONENT development)
include(CMakePackageConfigHelpers)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/tezmorConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/tezmorConfig.cmake" INSTALL_DESTINATION "${tezmor_cmake_dir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tezmorConfigVersion.cmake" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/tezmorConfig.cmake" "${PROJECT_BINARY_DIR}/tezmorConfigVersion.cmake"
  DESTINATION "${tezmor_cmake_dir}" COMPONENT development)
# The pkg-config file finds the prefix from where it lies, so that any
# `cmake --install --prefix` gives a working one.
file(RELATIVE_PATH tezmor_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${PROJECT_SOURCE_DIR}/cmake/tezmor.pc.in" "${PROJECT_BINARY_DIR}/tezmor.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/tezmor.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT development)

# The address in the package's Maintainer field, its changelog and its
# copyright file; whoever publishes the package sets their own.
set(TEZMOR_MAINTAINER "The tezmor developers <maintainers@tezmor.example>"
  CACHE STRING "Name and address of the package's maintainer")

# The changelog and the machine-readable copyright file that Debian wants in
# /usr/share/doc/tezmor, the licence text indented as that format says (one
# space before each line, " ." for an empty one).
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" tezmor_license_lines)
set(TEZMOR_LICENSE_TEXT "")
foreach(line IN LISTS tezmor_license_lines)
  if(line STREQUAL "")
    string(APPEND TEZMOR_LICENSE_TEXT " .\n")
  else()
    string(APPEND TEZMOR_LICENSE_TEXT " ${line}\n")
  endif()
endforeach()
string(REGEX REPLACE "\n$" "" TEZMOR_LICENSE_TEXT "${TEZMOR_LICENSE_TEXT}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in" "${PROJECT_BINARY_DIR}/copyright" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in" "${PROJECT_BINARY_DIR}/changelog" @ONLY)
tezmor_gzip(changelog)
install(FILES "${PROJECT_BINARY_DIR}/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/tezmor")

set(CPACK_PACKAGE_NAME tezmor)
# Packages of one build: the tool's files (those installed without a
# component) as tezmor, the C library as libtezmor1 (named after its SONAME)
# and libtezmor-dev, and the Python module as python3-tezmor where it is
# built.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified library development)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME "libtezmor${PROJECT_VERSION_MAJOR}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtezmor-dev)
install(FILES "${PROJECT_BINARY_DIR}/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_LIBRARY_PACKAGE_NAME}" COMPONENT library)
install(FILES "${PROJECT_BINARY_DIR}/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/libtezmor-dev" COMPONENT development)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# The shlibs file tells dpkg-shlibdeps which package and version a program
# linked with libtezmor.so.1 needs; the trigger has dpkg run ldconfig once
# after installing or removing, as Debian's policy wants of a shared library's
# package. It has no maintainer scripts, as Debian's own library packages
# have none: dpkg keeps a removed package that has a postrm (or conffiles) in
# the config-files state until it is purged, so that the postrm can be run.
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/shlibs.in" "${PROJECT_BINARY_DIR}/debian-library/shlibs" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/triggers" "${PROJECT_BINARY_DIR}/debian-library/triggers" COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian-library/shlibs"
    "${PROJECT_BINARY_DIR}/debian-library/triggers")
# CPack gives a package a postinst and a postrm calling ldconfig whenever its
# dependency scan finds a shared object under /usr/lib, so the library's
# package is left out of that scan and cpack runs dpkg-shlibdeps on the built
# library itself (cmake/debian/library_depends.cmake).
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SHLIBDEPS OFF)
file(WRITE "${PROJECT_BINARY_DIR}/debian-library/shlibdeps/debian/control" "")
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake" CONTENT
"set(tezmor_shared_library \"$<TARGET_FILE:tezmor_shared>\")
set(tezmor_shlibdeps_dir \"${PROJECT_BINARY_DIR}/debian-library/shlibdeps\")
include(\"${PROJECT_SOURCE_DIR}/cmake/debian/library_depends.cmake\")
")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackProjectConfig.cmake")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libtezmor${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libtiff-dev (>= 4.5)")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION "libtezmor scales 8-bit grey and RGB pictures in memory with cubic B-spline
weights over a 4 x 4 neighbourhood, and writes them as LZW-compressed TIFF
files, giving the pixels and the files of the tezmor tool to the byte, on
every machine and thread count. It is a plain C library whose calls are
safe from many threads at once.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "The header tezmor/tezmor.h, the shared library's link, the static library,
a pkg-config file and a CMake package for building programs with libtezmor,
which scales 8-bit grey and RGB pictures with the tezmor tool's exact pixels
and writes its exact TIFF files. The manual page tezmor(3) documents it.")
if(TARGET tezmor_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  install(FILES "${PROJECT_BINARY_DIR}/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-tezmor" COMPONENT python)
endif()
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME tezmor)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tezmor)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# Bytecode compiled at installation and removed at removal, as Debian's
# Python packages do, so that removing the package leaves no folder that would
# import as an empty namespace package. py3compile and py3clean come with
# python3-minimal, which python3, a dependency below, brings.
foreach(script postinst prerm)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/debian/python.${script}.in" "${PROJECT_BINARY_DIR}/debian-python/${script}"
                 @ONLY)
  list(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian-python/${script}")
endforeach()
# The module is built for one version of Python 3.
string(REPLACE "." ";" tezmor_python_version "${TEZMOR_PYTHON_VERSION}.0")
list(GET tezmor_python_version 1 tezmor_python_minor)
math(EXPR tezmor_python_next_minor "${tezmor_python_minor} + 1")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
    "python3 (>= 3.${tezmor_python_minor}), python3 (<< 3.${tezmor_python_next_minor}), python3-numpy")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "The Python 3 module tezmor scales uint8 grey and RGB numpy arrays with cubic
B-spline weights over a 4 x 4 neighbourhood, giving the pixels and the TIFF
files of the tezmor tool to the byte, on every machine and thread count.")
set(CPACK_PACKAGE_VENDOR "The tezmor developers")
set(CPACK_PACKAGE_CONTACT "${TEZMOR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines of at most 80 characters, as Debian's description field wants.
set(CPACK_PACKAGE_DESCRIPTION "tezmor scales an image by a ratio with cubic B-spline weights over a 4 x 4
neighbourhood and writes the result as filtered.tif in the current directory,
keeping its bit depth and dots per metre. It reads 8-bit grey and palette
images and 24-bit colour images in any format FreeImage reads; its output is
defined to the byte.
.
tezmor-batch runs it over many files at once, on this machine or on other
hosts over ssh, and resumes an interrupted batch.")
set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS "parallel")
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS "openssh-client")
set(CPACK_DEBIAN_PACKAGE_GENERATE_MD5SUMS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
