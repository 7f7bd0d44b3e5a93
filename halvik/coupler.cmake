# Halvik's coupler layer (the process-wide coupler record, its operations
# table, information items and routes) and the reader core that speaks the
# Dedad reader's serial protocol and fills that table.
ulvo_library(halvik_coupler
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/coupler/Coupler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/coupler/DedadCore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/coupler/SamSlots.cpp
    ${CMAKE_CURRENT_LIST_DIR}/coupler/CardExchange.cpp
    ${CMAKE_CURRENT_LIST_DIR}/coupler/Detect.cpp
  LIBS halvik_calypso
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

ulvo_test(halvik_coupler_test LABEL halvik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/coupler/tests/coupler_test.cpp
  LIBS halvik_coupler)

ulvo_test(halvik_reader_test LABEL halvik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/coupler/tests/reader_test.cpp
  LIBS halvik_coupler sim_dedad_reader sim_desfire)

ulvo_test(halvik_sam_test LABEL halvik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/coupler/tests/sam_test.cpp
  LIBS halvik_coupler sim_dedad_reader sim_calypso)
