# Builds TARGET in BUILD_DIR and passes only when the build fails on an undefined reference to EXPECT.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} linked, though it calls ${EXPECT}, which nothing defines")
endif()
if(NOT "${out}${err}" MATCHES "undefined reference to `${EXPECT}")
  message(FATAL_ERROR "${TARGET} failed for another reason than the missing ${EXPECT}:\n${out}${err}")
endif()
message(STATUS "the link failed on the undefined ${EXPECT}, as it should")
