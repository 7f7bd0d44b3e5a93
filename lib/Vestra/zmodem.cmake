# ZMODEM file sender and receiver (plain C) with their frame layer.
set(_zm ${CMAKE_CURRENT_LIST_DIR}/src/other/zmodem/libzmodem)
add_library(zmodem STATIC
  ${_zm}/log.c
  ${_zm}/timing.c
  ${_zm}/zcrc.c
  ${_zm}/zreader.c
  ${_zm}/zterm.c
  ${_zm}/zm.c
  ${_zm}/zsend.c
  ${_zm}/zrecv.c)
target_include_directories(zmodem PUBLIC
  ${ULVO_ROOT}/lib/Vestra/src ${ULVO_ROOT}/src/lib/NFC ${_zm})
target_compile_options(zmodem PRIVATE -Wshadow -Wformat=2)
target_compile_definitions(zmodem PRIVATE _GNU_SOURCE)
target_link_libraries(zmodem PUBLIC ZLIB::ZLIB)

# The receiving and sending peers (zmodem.js run by Node) for the tests,
# shared with the NFC and Orsine tests and the benchmark.
target_sources(ulvo_testsupport PRIVATE
  ${ULVO_ROOT}/tests/support/ZmodemPeer.cpp
  ${ULVO_ROOT}/tests/support/ZmodemReceiver.cpp
  ${ULVO_ROOT}/tests/support/ZmodemSender.cpp)

ulvo_test(zmodem_test LABEL zmodem
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/zmodem_frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/zmodem_send_test.cpp
  LIBS zmodem)

ulvo_test(zmodem_receive_test LABEL zmodem
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zmodem_receive_test.cpp
  LIBS zmodem)
