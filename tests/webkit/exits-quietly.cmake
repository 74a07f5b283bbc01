# Runs a command RUNS times: each must exit with status STATUS, and nothing on its standard error
# (read to its end, so also what a process it started writes after it has gone) may match NOISE.
# cmake -DRUNS=N -DSTATUS=N -DNOISE=REGEX -P exits-quietly.cmake -- COMMAND ARGS...
include(${CMAKE_CURRENT_LIST_DIR}/command-after-separator.cmake)
foreach(run RANGE 1 ${RUNS})
  execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status STREQUAL "${STATUS}")
    message(FATAL_ERROR "run ${run}: exit status ${status}, not ${STATUS}:\n${err}")
  endif()
  if(err MATCHES "${NOISE}")
    message(FATAL_ERROR "run ${run}: \"${NOISE}\" on standard error:\n${err}")
  endif()
endforeach()
