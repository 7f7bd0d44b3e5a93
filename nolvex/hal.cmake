# Hardware layer of the reader library: the dispatch of the twelve
# operations, the callback, RC663 and SAM implementations. Its units are
# compiled one by one: each implementation defines the operations under the
# same names, and each unit its component's status codes.
ulvo_pic_library(nolvex_hal SEPARATE_UNITS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hal/Hw.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwCallbacks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwRc663.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwRc663Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwRc663Commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwSam.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwSamChannel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwSamCommands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwSamGen1.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/hal ${CMAKE_CURRENT_LIST_DIR}/readerlib ${CMAKE_CURRENT_LIST_DIR}/devices)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_hal>")

# The SAM command channel, command set and hardware layer against the SAM
# model in a platform slot and the RC663 rig.
ulvo_test(nolvex_sam_test LABEL nolvex
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hal/tests/SamRig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/tests/sam_channel_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/tests/sam_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/tests/sam_hw_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/tests/sam_gen1_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/CallbackRig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/Rc663Rig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/As3911Rig.cpp
  LIBS nolvex_readerlib nolvex_hal nolvex_readerlib nolvex_devices nolvex_client sim_rc663 sim_as3911 sim_field
       sim_cards sim_sam ulvo_testsupport OpenSSL::Crypto ZLIB::ZLIB)
target_include_directories(nolvex_sam_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/devices/tests
                           ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests)
