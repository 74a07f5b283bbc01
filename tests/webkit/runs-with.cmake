# Runs a command and checks its exit status and its output (standard output and error together):
# each of the regular expressions in MATCH (a list) must match it, and NOMATCH, when given, must not.
# cmake -DSTATUS=N "-DMATCH=REGEX;REGEX" [-DNOMATCH=REGEX] -P runs-with.cmake -- COMMAND ARGS...
include(${CMAKE_CURRENT_LIST_DIR}/command-after-separator.cmake)
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${status}, not ${STATUS}:\n${out}")
endif()
foreach(expected IN LISTS MATCH)
  if(NOT out MATCHES "${expected}")
    message(FATAL_ERROR "nothing matches \"${expected}\":\n${out}")
  endif()
endforeach()
if(DEFINED NOMATCH AND out MATCHES "${NOMATCH}")
  message(FATAL_ERROR "\"${NOMATCH}\" matches:\n${out}")
endif()
