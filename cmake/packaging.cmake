# What `cmake --install` puts where, and the Debian package that `cpack -G DEB`
# makes of it. The package's dependencies are computed from the binary by
# dpkg-shlibdeps, so they follow whatever the build links; GNU parallel runs
# tezmor-batch's jobs, and rsync and ssh carry files to and from other hosts.
install(TARGETS tezmor RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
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
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "parallel")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rsync, openssh-client")
set(CPACK_DEBIAN_PACKAGE_GENERATE_MD5SUMS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
