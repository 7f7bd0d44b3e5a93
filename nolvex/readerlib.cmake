# Reader-library layers over the hardware layer.
ulvo_pic_library(nolvex_readerlib
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/Iso14443a.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/MifareClassic.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/readerlib ${CMAKE_CURRENT_LIST_DIR}/hal)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_readerlib>")

# Protocol suites over the callback rig and the field simulator.
ulvo_test(nolvex_readerlib_test LABEL nolvex
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/CallbackRig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/hw_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/iso14443a_test.cpp
  LIBS nolvex_readerlib nolvex_hal sim_field sim_cards sim_desfire)
