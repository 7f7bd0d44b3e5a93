# Server area: the reader-library facade, Nolvex's settings file and the
# hardware start-up.
set(NOLVEX_SETTINGS_FILE "/etc/nolvex.json" CACHE STRING
    "Path of Nolvex's settings file (overridden by the environment variable NOLVEX_SETTINGS)")
ulvo_pic_library(nolvex_server
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server/NolvexSettings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/CReaderLib.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/ReaderStartup.cpp
  LIBS terminal_platform
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_CURRENT_LIST_DIR}/readerlib ${CMAKE_CURRENT_LIST_DIR}/hal
           ${CMAKE_CURRENT_LIST_DIR}/devices ${CMAKE_CURRENT_LIST_DIR}/client)
target_compile_definitions(nolvex_server PRIVATE NOLVEX_SETTINGS_FILE="${NOLVEX_SETTINGS_FILE}")
target_link_libraries(nolvex_server PRIVATE nlohmann_json::nlohmann_json)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_server>")

# The facade on the terminal rigs (RC663 and AS3911B models, card and SAM
# models) started from scenario files.
ulvo_test(nolvex_facade_test LABEL nolvex
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server/tests/settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/tests/facade_test.cpp
  LIBS nolvex_server nolvex_readerlib nolvex_hal nolvex_devices nolvex_client sim_terminal_rig ulvo_testsupport)
