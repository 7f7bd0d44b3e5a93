# MIFARE DESFire EV1 command set and EV2 secure messaging.
ulvo_library(nfc_desfire
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Protocols/DESFire.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Protocols/DESFireEV2.cpp
  LIBS nfc_sam nfc_base)

ulvo_test(desfire_commands_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/desfire_commands_test.cpp
  LIBS nfc_desfire sim_desfire sim_sam sim_cards)

ulvo_test(desfire_auth_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/desfire_auth_test.cpp
  LIBS nfc_desfire sim_desfire sim_sam sim_cards)

ulvo_test(desfire_ev2_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/desfire_ev2_test.cpp
  LIBS nfc_desfire sim_desfire sim_sam sim_cards)
