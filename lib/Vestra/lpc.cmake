# IO-board link: framing, message codec and link layer (plain C units under
# api/), the LPC driver with its events, and their tests.
set(_lpc ${CMAKE_CURRENT_LIST_DIR}/src/drivers/LPCDriver)
# The C units build without the shared C++ precompiled header.
add_library(vestra_lpc_c STATIC ${_lpc}/api/crc16.c ${_lpc}/api/hdlc.c ${_lpc}/api/api_message.c
  ${CMAKE_CURRENT_LIST_DIR}/src/other/rlc/rlc.c)
target_include_directories(vestra_lpc_c PUBLIC ${_lpc} ${CMAKE_CURRENT_LIST_DIR}/src/other/rlc)

ulvo_library(vestra_lpc
  SOURCES
    ${_lpc}/api/api.cpp
    ${_lpc}/api/api_serial.cpp
    ${_lpc}/LPCEvent.cpp
    ${_lpc}/LPCDriver.cpp
    ${_lpc}/LPCDriverTransfers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/other/rlc/RLE.cpp
  LIBS vestra_lpc_c vestra_values vestra_io vestra_runtime vestra_base Threads::Threads
  INCLUDES ${_lpc})

ulvo_test(lpc_test LABEL tenvik
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/lpc_framing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/lpc_driver_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/lpc_event_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/lpc_transfer_test.cpp
  LIBS vestra_lpc sim_lpc)
