# Runs a command that must fail: with exit status STATUS and a line of output matching LINE.
# cmake -DSTATUS=N -DLINE=REGEX -P fails-with.cmake -- COMMAND ARGS...
set(MATCH "${LINE}")
include(${CMAKE_CURRENT_LIST_DIR}/runs-with.cmake)
