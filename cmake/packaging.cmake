# What `cmake --install` puts where, and the Debian package that `cpack -G DEB`
# makes of it. The package's dependencies are computed from the binary by
# dpkg-shlibdeps, so they follow whatever the build links; GNU parallel runs
# tezmor-batch's jobs, and rsync and ssh carry files to and from other hosts.
install(TARGETS tezmor RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

# The C library, its header, its pkg-config file and its CMake package, as
# the component "library": installed by `cmake --install`, and left out of
# the tool's Debian package, which is not a library package.
install(TARGETS tezmor_shared tezmor_static EXPORT tezmorTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library NAMELINK_COMPONENT library
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT library
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/tezmor/tezmor.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tezmor"
  COMPONENT library)
set(tezmor_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/tezmor")
install(EXPORT tezmorTargets NAMESPACE tezmor:: DESTINATION "${tezmor_cmake_dir}" COMPONENT library)
include(CMakePackageConfigHelpers)
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/tezmorConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/tezmorConfig.cmake" INSTALL_DESTINATION "${tezmor_cmake_dir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tezmorConfigVersion.cmake" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/tezmorConfig.cmake" "${PROJECT_BINARY_DIR}/tezmorConfigVersion.cmake"
  DESTINATION "${tezmor_cmake_dir}" COMPONENT library)
# The pkg-config file finds the prefix from where it lies, so that any
# `cmake --install --prefix` gives a working one.
file(RELATIVE_PATH tezmor_pc_to_prefix "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file("${PROJECT_SOURCE_DIR}/cmake/tezmor.pc.in" "${PROJECT_BINARY_DIR}/tezmor.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/tezmor.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig" COMPONENT library)
install(PROGRAMS "${PROJECT_SOURCE_DIR}/scripts/tezmor-batch" DESTINATION "${CMAKE_INSTALL_BINDIR}")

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
# Two packages of one build: the tool's files (those installed without a
# component) as tezmor, and the Python module as python3-tezmor where it is
# built.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified)
if(TARGET tezmor_python)
  list(APPEND CPACK_COMPONENTS_ALL python)
  install(FILES "${PROJECT_BINARY_DIR}/copyright" "${PROJECT_BINARY_DIR}/changelog.gz"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-tezmor" COMPONENT python)
endif()
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME tezmor)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-tezmor)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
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
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_RECOMMENDS "rsync, openssh-client")
set(CPACK_DEBIAN_PACKAGE_GENERATE_MD5SUMS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
