# Run by cpack on the files staged for the Debian packages, before it packs
# them: strip leaves the compiler's .comment section (its version string) in
# the programs and in the library's objects; Debian's own packages drop it.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(file MATCHES "/usr/bin/[^/]+$|/usr/lib/.*\\.a$|/usr/lib/python3/.*\\.so$")
    execute_process(COMMAND ${CPACK_OBJCOPY_EXECUTABLE} --remove-section=.comment ${file}
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
