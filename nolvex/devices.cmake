# Devices area: the front-end chip interface, the monotonic deadline, the SAM
# slots and the serial line.
ulvo_pic_library(nolvex_devices
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/devices/CDeadline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CReaderBase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CDevSam.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CDevSerial.cpp
  LIBS terminal_platform
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/devices ${CMAKE_CURRENT_LIST_DIR}/client)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_devices>")

ulvo_test(nolvex_devices_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices/tests/devices_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/devices/tests/sam_test.cpp
  LIBS nolvex_devices nolvex_client sim_sam)
# The serial line on a pseudo-terminal; the test program stands in for the
# RTS ioctls, which pseudo-terminals lack.
ulvo_test(nolvex_serial_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices/tests/serial_test.cpp
  LIBS nolvex_devices nolvex_client ulvo_testsupport)
