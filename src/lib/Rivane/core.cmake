# The card manager core: card model and errors, the card engine with its
# requests and facade, the card reader factory and SAM management.
ulvo_library(rivane_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/RFIDError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDCard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDCardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDKey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDKeyStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDSAM.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SAMManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CardReaderFactory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/UlvoLUCv2/CardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/KavrelDES/CardUtils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/DESFireCardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/UlvoDESv3/CardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDManagerImpl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDFirmware.cpp
  LIBS rivane_config nfc_reader nfc_desfire nfc_sam nfc_base vestra_values vestra_runtime vestra_base
       nlohmann_json::nlohmann_json
  INCLUDES ${CMAKE_CURRENT_LIST_DIR} ${ULVO_ROOT}/src/lib)

ulvo_test(rivane_model_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/model_test.cpp
  LIBS rivane_core sim_cards)

ulvo_test(rivane_codec_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/codec_test.cpp
  LIBS rivane_core)

ulvo_test(rivane_desfire_reader_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/desfire_reader_test.cpp
  LIBS rivane_core sim_cards sim_desfire)

ulvo_test(rivane_ulvodesv3_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ulvodesv3_test.cpp
  LIBS rivane_core sim_cards sim_desfire)

ulvo_test(rivane_factory_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/factory_test.cpp
  LIBS rivane_core sim_cards sim_desfire)

ulvo_test(rivane_engine_test LABEL rivane
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_states_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/engine_requests_test.cpp
  LIBS rivane_core sim_cards sim_desfire)

ulvo_test(rivane_keystore_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/keystore_test.cpp
  LIBS rivane_core)
