# ZMODEM wrapper over a serial port, and the reader firmware (package)
# transfer of the Z2151 client, which is built on it.
ulvo_library(nfc_zmodem
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ZModem/ZModem.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Z2151/ReaderFirmware.cpp
  LIBS zmodem nfc_z2151 vestra_io vestra_runtime vestra_base)

ulvo_test(zmodem_transfer_test LABEL nfc
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/zmodem_wrapper_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/zmodem_firmware_test.cpp
  LIBS nfc_zmodem)

ulvo_test(zmodem_receive_wrapper_test LABEL zmodem
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zmodem_receive_wrapper_test.cpp
  LIBS nfc_zmodem)
