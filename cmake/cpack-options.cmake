# Read by cpack for each generator. CPack puts the project's one summary above
# every Debian package's description; each package has a synopsis of its own
# instead, the first line of its component's description.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
endif()
