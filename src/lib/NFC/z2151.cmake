# Z2151 serial protocol: message and frame, transport and command client.
ulvo_library(nfc_z2151
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Z2151/Message.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Z2151/Transport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Z2151/Reader.cpp
  LIBS nfc_base vestra_io vestra_base)

ulvo_test(z2151_message_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/z2151_message_test.cpp
  LIBS nfc_z2151)

ulvo_test(z2151_transport_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/z2151_transport_test.cpp
  LIBS nfc_z2151)

ulvo_test(z2151_reader_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/z2151_reader_test.cpp
  LIBS nfc_z2151)
