# The simulator's floors, lowest first: a file may include headers of its own floor and of the
# floors below it, never of one above. Run as a build step (cmake -DSOURCE_DIR=… -DSTAMP=… -P),
# so that an include that runs back up fails the build with the file and line that does it.
#
# Each entry is PREFIX=FLOOR; the longest prefix that matches a path names its floor. Back ends
# share a floor, and none may include another's headers (their rooms are listed in BACK_ENDS).
set(FLOORS
  "sim/trace/=kernel"
  "sim/kernel/=kernel"
  "sim/foundation/RunLoop=kernel"
  "sim/foundation/Lifetime=kernel"
  "sim/foundation/SelfSignedCertificate=kernel"
  "sim/foundation/=services"
  "sim/calls/=services"
  "sim/push/=services"
  "sim/ui/=services"
  "sim/contract/=services"
  "sim/web/=web"
  "sim/jsc/=engines"
  "sim/webkit/=engines"
  "sim/Device=device"
  "sim/WallClock=device"
  "sim/scenario/=scenario"
  "sim/cli/=cli"
)
set(ORDER kernel services web engines device scenario cli)
set(BACK_ENDS "sim/jsc/" "sim/webkit/")

function(floor_of path out_floor out_prefix)
  set(best "")
  set(best_floor "")
  foreach(entry IN LISTS FLOORS)
    string(FIND "${entry}" "=" eq)
    string(SUBSTRING "${entry}" 0 ${eq} prefix)
    math(EXPR after "${eq} + 1")
    string(SUBSTRING "${entry}" ${after} -1 floor)
    string(LENGTH "${prefix}" length)
    string(LENGTH "${best}" best_length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL prefix AND length GREATER best_length)
      set(best "${prefix}")
      set(best_floor "${floor}")
    endif()
  endforeach()
  set(${out_floor} "${best_floor}" PARENT_SCOPE)
  set(${out_prefix} "${best}" PARENT_SCOPE)
endfunction()

function(back_end_of path out)
  set(found "")
  foreach(room IN LISTS BACK_ENDS)
    string(LENGTH "${room}" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL room)
      set(found "${room}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/sim/*.h" "${SOURCE_DIR}/sim/*.cpp")
list(SORT files)
set(problems "")
foreach(file IN LISTS files)
  floor_of("${file}" floor prefix)
  if(floor STREQUAL "")
    string(APPEND problems "  ${file}: on no floor (add its room to cmake/CheckFloors.cmake)\n")
    continue()
  endif()
  list(FIND ORDER "${floor}" level)
  back_end_of("${file}" own_back_end)
  file(STRINGS "${SOURCE_DIR}/${file}" lines REGEX "^#include \"sim/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    floor_of("${header}" header_floor header_prefix)
    if(header_floor STREQUAL "")
      continue()
    endif()
    list(FIND ORDER "${header_floor}" header_level)
    if(header_level GREATER level)
      string(APPEND problems
        "  ${file} (${floor}) includes ${header} (${header_floor}, a floor above)\n")
    endif()
    back_end_of("${header}" header_back_end)
    if(NOT header_back_end STREQUAL "" AND NOT own_back_end STREQUAL "" AND
       NOT header_back_end STREQUAL own_back_end)
      string(APPEND problems "  ${file} includes ${header}, another back end's header\n")
    endif()
  endforeach()
endforeach()

if(NOT problems STREQUAL "")
  message(FATAL_ERROR "Includes that run back up between the simulator's floors "
    "(lowest first: ${ORDER}):\n${problems}")
endif()
if(DEFINED STAMP)
  file(WRITE "${STAMP}" "floors checked\n")
endif()
