# Lays out a runtime folder for orvane-core:
#   DEST/lib/<soname of LIBRARY>   the runtime's shared library
#   DEST/lib/STDLIB_NAME           the standard library (with its lib-dynload folder)
# Input: DEST, LIBRARY, STDLIB, STDLIB_NAME, COPY (true: copy the files, else the library is copied and the
# standard library is a symbolic link; the launcher refuses a library that is a link out of its folder) and
# optionally STAMP, a file written last (default DEST/.complete).
foreach(var DEST LIBRARY STDLIB STDLIB_NAME)
  if(NOT ${var})
    message(FATAL_ERROR "make_runtime.cmake: ${var} is not set")
  endif()
endforeach()

file(REAL_PATH "${LIBRARY}" library_file)
get_filename_component(soname "${library_file}" NAME)
execute_process(COMMAND readelf -d "${library_file}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc ERROR_QUIET)
if(rc EQUAL 0 AND dynamic MATCHES "Library soname: \\[([^]]+)\\]")
  set(soname "${CMAKE_MATCH_1}")
endif()

file(REMOVE_RECURSE "${DEST}")
file(MAKE_DIRECTORY "${DEST}/lib")
file(COPY_FILE "${library_file}" "${DEST}/lib/${soname}")
if(COPY)
  # Caches, the test suite, the build configuration and the system's package folder are not part of a
  # private runtime; the site customisation is a link into /etc and only read by the site step, which
  # stays off. What remains holds no link leading out of the folder.
  file(COPY "${STDLIB}/" DESTINATION "${DEST}/lib/${STDLIB_NAME}"
    PATTERN "__pycache__" EXCLUDE
    PATTERN "dist-packages" EXCLUDE
    PATTERN "sitecustomize.py" EXCLUDE
    REGEX "/${STDLIB_NAME}/test$" EXCLUDE
    REGEX "/${STDLIB_NAME}/config-[^/]*$" EXCLUDE)
else()
  file(CREATE_LINK "${STDLIB}" "${DEST}/lib/${STDLIB_NAME}" SYMBOLIC)
endif()
if(NOT STAMP)
  set(STAMP "${DEST}/.complete")
endif()
file(WRITE "${STAMP}" "")
