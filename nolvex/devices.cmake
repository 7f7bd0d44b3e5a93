# Devices area: the front-end chip interface and the monotonic deadline.
ulvo_pic_library(nolvex_devices
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/devices/CDeadline.cpp
    ${CMAKE_CURRENT_LIST_DIR}/devices/CReaderBase.cpp
  LIBS terminal_platform
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/devices ${CMAKE_CURRENT_LIST_DIR}/client)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_devices>")

ulvo_test(nolvex_devices_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/devices/tests/devices_test.cpp
  LIBS nolvex_devices nolvex_client)
