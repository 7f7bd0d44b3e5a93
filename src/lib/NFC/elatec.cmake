# Elatec TWN reader: simple-protocol transport, reader API and NFC driver.
ulvo_library(nfc_elatec
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Elatec/prs.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Elatec/elatec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Elatec/ElatecDriver.cpp
  LIBS nfc_base vestra_io vestra_base)

ulvo_test(elatec_prs_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/elatec_prs_test.cpp
  LIBS nfc_elatec sim_elatec)

ulvo_test(elatec_api_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/elatec_api_test.cpp
  LIBS nfc_elatec sim_elatec)

ulvo_test(elatec_driver_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/elatec_driver_test.cpp
  LIBS nfc_elatec nfc_sam sim_elatec sim_sam sim_cards)
