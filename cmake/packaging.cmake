# What `cmake --install` puts where, and the Debian package that `cpack -G DEB`
# makes of it. The package's dependencies are computed from the binary by
# dpkg-shlibdeps, so they follow whatever the build links.
install(TARGETS tezmor RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(PROGRAMS "${PROJECT_SOURCE_DIR}/scripts/tezmor-batch" DESTINATION "${CMAKE_INSTALL_BINDIR}")

set(CPACK_PACKAGE_NAME tezmor)
set(CPACK_PACKAGE_VENDOR "The tezmor developers")
set(CPACK_PACKAGE_CONTACT "The tezmor developers <tezmor@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
  "tezmor scales an image by a ratio with cubic B-spline weights over a 4 x 4 neighbourhood and writes the result as filtered.tif in the current directory, keeping its bit depth and dots per metre. It reads 8-bit grey and palette images and 24-bit colour images in any format FreeImage reads; its output is defined to the byte. tezmor-batch runs it over many files at once.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
