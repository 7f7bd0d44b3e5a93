# Nolvex, the payment terminal's contactless-reader library: a shared library
# built from position-independent area libraries; it exports only the nfc
# classes and links the terminal platform layer.
set(NOLVEX_SERVER_PROGRAM "/usr/bin/orsine" CACHE STRING
    "Path of the outside server program that the socket transports launch")

# Client area: operation packets, diagnostic lines and transports.
ulvo_pic_library(nolvex_client
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client/Log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CProtocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CProtocolExt.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CTransport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CTransportSerial.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/SocketChannel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CTransportSocket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CTransportTcpSocket.cpp
  LIBS terminal_platform
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/client)
target_compile_definitions(nolvex_client PRIVATE NOLVEX_SERVER_PROGRAM="${NOLVEX_SERVER_PROGRAM}")

add_library(nolvex SHARED ${CMAKE_CURRENT_LIST_DIR}/client/Library.cpp)
set_target_properties(nolvex PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(nolvex
  PUBLIC terminal_platform
  PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_client>")
target_include_directories(nolvex PUBLIC ${CMAKE_CURRENT_LIST_DIR}/client)

# A stand-in launcher that records its arguments and descriptors.
add_executable(nolvex_fake_launcher ${CMAKE_CURRENT_LIST_DIR}/client/tests/fake_launcher.cpp)

ulvo_test(nolvex_protocol_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client/tests/protocol_test.cpp
  LIBS nolvex nfc_z2151)
ulvo_test(nolvex_transport_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client/tests/transport_test.cpp
  LIBS nolvex terminal_platform)
target_compile_definitions(nolvex_transport_test PRIVATE
  NOLVEX_FAKE_LAUNCHER="$<TARGET_FILE:nolvex_fake_launcher>"
  NOLVEX_SERVER_PROGRAM="${NOLVEX_SERVER_PROGRAM}")
add_dependencies(nolvex_transport_test nolvex_fake_launcher)
