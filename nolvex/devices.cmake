# Devices area: the front-end chip interface, the monotonic deadline, the SAM
# slots, the serial line, the RC663 front end and the LED outputs.
ulvo_pic_library(nolvex_devices
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/devices/CDeadline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CReaderBase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CDevSam.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CDevSerial.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CRC663Base.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CRC663Serial.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CRC663Spi.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CLed.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CDevAs3911.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CAs3911Protocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CHardware.cpp
  LIBS terminal_platform
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/devices ${CMAKE_CURRENT_LIST_DIR}/client ${CMAKE_CURRENT_LIST_DIR}/readerlib)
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

# The RC663 front end over the platform's device and over the serial line,
# on the register model, and the LED outputs.
ulvo_test(nolvex_rc663_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices/tests/rc663_test.cpp
  LIBS nolvex_devices nolvex_client ulvo_testsupport sim_rc663)

# The AS3911B front end on its model: probe, FIFO limits, transmission and
# reception, timers and buffered exchanges.
ulvo_test(nolvex_as3911_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices/tests/as3911_test.cpp
  LIBS nolvex_devices nolvex_client ulvo_testsupport sim_as3911 sim_cards)

# The hardware set on the chip models, the serial line on a pseudo-terminal.
ulvo_test(nolvex_hardware_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices/tests/hardware_test.cpp
  LIBS nolvex_devices nolvex_client ulvo_testsupport sim_rc663 sim_as3911 sim_field)
