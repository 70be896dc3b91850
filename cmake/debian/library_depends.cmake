# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE, written by
# packaging.cmake with tezmor_shared_library and tezmor_shlibdeps_dir set).
# The library's package is kept out of CPack's own dependency scan, which
# would give it maintainer scripts calling ldconfig; its Depends come instead
# from dpkg-shlibdeps run here on the built library, as CPack runs it for the
# other packages (an empty debian/control in the working folder, libraries
# that belong to no package allowed).
if(CPACK_GENERATOR STREQUAL "DEB")
  execute_process(COMMAND dpkg-shlibdeps -O --ignore-missing-info "${tezmor_shared_library}"
                  WORKING_DIRECTORY "${tezmor_shlibdeps_dir}" RESULT_VARIABLE tezmor_shlibdeps_status
                  OUTPUT_VARIABLE tezmor_shlibdeps ERROR_VARIABLE tezmor_shlibdeps_errors
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT tezmor_shlibdeps_status EQUAL 0 OR NOT tezmor_shlibdeps MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps found no dependencies of ${tezmor_shared_library}: ${tezmor_shlibdeps_errors}")
  endif()
  set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
