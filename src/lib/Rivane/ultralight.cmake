# Card layouts on MIFARE Ultralight cards: the Ultralight EV1 and Ultralight C
# reader bases, UlvoLUC, UlvoLUCv2 and KavrelLUC. Built into the card manager
# core, whose reader factory makes them.
target_sources(rivane_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Cards/UltralightPages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Cards/UltralightFields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Cards/UltralightEV1CardReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Cards/UltralightCCardReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Cards/UlvoLUC/OfflineKeys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Cards/UlvoLUC/CardReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Cards/KavrelLUC/CardReader.cpp)

ulvo_test(rivane_ulvoluc_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ulvoluc_test.cpp
  LIBS rivane_core sim_cards sim_desfire sim_sam)

ulvo_test(rivane_kavrelluc_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/kavrelluc_test.cpp
  LIBS rivane_core sim_cards sim_desfire sim_sam)

ulvo_test(rivane_card_fields_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/card_fields_test.cpp
  LIBS rivane_core sim_cards sim_desfire sim_sam)

# The independent oracle of the tests, found wherever they are started.
foreach(_test rivane_ulvoluc_test rivane_kavrelluc_test rivane_card_fields_test)
  target_compile_definitions(${_test} PRIVATE
    ULTRALIGHT_ORACLE="${CMAKE_CURRENT_LIST_DIR}/tests/ultralight_oracle.py")
endforeach()
