# MIFARE SAM AV2 client.
ulvo_library(nfc_sam
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/Protocols/MifareSAM.cpp ${CMAKE_CURRENT_LIST_DIR}/Protocols/MifareSAMEncipher.cpp
  LIBS nfc_base)

ulvo_test(sam_host_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sam_host_test.cpp
  LIBS nfc_sam sim_sam sim_cards)

ulvo_test(sam_card_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sam_card_test.cpp
  LIBS nfc_sam sim_sam sim_cards)
