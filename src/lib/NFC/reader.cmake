# The reader facade, its error record and the Z2151 reader driver for the
# payment terminal.
ulvo_library(nfc_reader
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Common/NFCError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Common/NFCReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Common/NFCReaderDevice.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Dedad/DedadDriver.cpp
  LIBS nfc_z2151 nfc_zmodem nfc_elatec nfc_desfire nfc_sam nfc_base vestra_io vestra_runtime vestra_base)

ulvo_test(reader_driver_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/reader_driver_test.cpp
  LIBS nfc_reader sim_terminal sim_cards sim_sam)

ulvo_test(reader_reader_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/reader_reader_test.cpp
  LIBS nfc_reader sim_terminal sim_cards sim_desfire sim_sam)

ulvo_test(reader_e2e_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/reader_e2e_test.cpp
  LIBS nfc_reader sim_terminal sim_elatec sim_desfire sim_sam)
