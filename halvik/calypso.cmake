# Halvik's card library: utilities shared by every module (bit fields, the
# card's calendar, the time snapshot, tracing by switch files).
ulvo_library(halvik_calypso
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Trace.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

ulvo_test(halvik_utils_test LABEL halvik
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/trace_test.cpp
  LIBS halvik_calypso)
