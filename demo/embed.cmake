# Embeds the demo scenario in the binary: its text becomes a raw string in a generated source.
set(VELTO_DEMO_SCENARIO_FILE ${CMAKE_CURRENT_SOURCE_DIR}/demo/demo.scenario)
file(READ ${VELTO_DEMO_SCENARIO_FILE} VELTO_DEMO_SCENARIO_TEXT)
string(FIND "${VELTO_DEMO_SCENARIO_TEXT}" ")velto_demo\"" VELTO_DEMO_DELIMITER_AT)
if(NOT VELTO_DEMO_DELIMITER_AT EQUAL -1)
  message(FATAL_ERROR "${VELTO_DEMO_SCENARIO_FILE} holds the raw-string delimiter )velto_demo\"")
endif()
# Reading the file is not a dependency CMake sees by itself.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELTO_DEMO_SCENARIO_FILE})
set(VELTO_DEMO_SCENARIO_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/DemoScenario.cpp)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/demo/DemoScenario.cpp.in
  ${VELTO_DEMO_SCENARIO_SOURCE} @ONLY)
