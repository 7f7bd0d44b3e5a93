# Reader and card-stack client classes, and the operation server with the
# in-process transport that runs it on the caller's thread.
ulvo_pic_library(nolvex_reader
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client/CardType.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CCardStack.cpp
  LIBS terminal_platform
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/client)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_reader>")

ulvo_test(nolvex_reader_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client/tests/reader_test.cpp
  LIBS nolvex_reader nolvex_client)

find_package(ZLIB REQUIRED)
ulvo_pic_library(nolvex_opserver
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server/CServer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/ReaderControlHandlers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/CardDetectionHandlers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/LayerHandlers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/CardFamilyHandlers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CTransportLocal.cpp
  LIBS ZLIB::ZLIB terminal_platform
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/server ${CMAKE_CURRENT_LIST_DIR}/client ${CMAKE_CURRENT_LIST_DIR}/devices
           ${CMAKE_CURRENT_LIST_DIR}/readerlib ${CMAKE_CURRENT_LIST_DIR}/hal)
target_compile_definitions(nolvex_opserver PRIVATE NOLVEX_SERVER_PROGRAM="${NOLVEX_SERVER_PROGRAM}")
# The support library's checked number conversions (header only here).
target_include_directories(nolvex_opserver PRIVATE ${ULVO_ROOT}/lib)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_opserver>")

# The server through the in-process transport and over a socket, on the
# terminal rig's models.
ulvo_test(nolvex_server_test LABEL nolvex
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server/tests/server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/tests/socket_rig_test.cpp
  LIBS nolvex_opserver nolvex_reader nolvex_server nolvex_readerlib nolvex_hal nolvex_devices nolvex_client
       sim_terminal_rig ZLIB::ZLIB)
target_compile_definitions(nolvex_server_test PRIVATE NOLVEX_SERVER_PROGRAM="${NOLVEX_SERVER_PROGRAM}")
