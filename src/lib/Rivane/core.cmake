# The card manager core: card model and errors, the card engine with its
# requests and facade, the card reader factory and SAM management.

# The built-in SAM unlock keys are installation secrets: they come from a file
# named at configure time (lines "KEY1 <hex>" to "KEY9 <hex>"); labels the
# file lacks, or every label without a file, get zero keys.
set(RIVANE_SAM_UNLOCK_KEYS_FILE "" CACHE FILEPATH "File of Rivane's built-in SAM unlock keys")
set(_rivane_unlock_keys "")
if(RIVANE_SAM_UNLOCK_KEYS_FILE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${RIVANE_SAM_UNLOCK_KEYS_FILE})
  file(STRINGS ${RIVANE_SAM_UNLOCK_KEYS_FILE} _rivane_key_lines REGEX "^[ \t]*KEY[1-9][ \t]+[0-9A-Fa-f]+")
  foreach(_line IN LISTS _rivane_key_lines)
    string(REGEX REPLACE "^[ \t]*(KEY[1-9])[ \t]+([0-9A-Fa-f]+).*$" "    {\"\\1\", \"\\2\"},\n" _entry "${_line}")
    string(APPEND _rivane_unlock_keys "${_entry}")
  endforeach()
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/rivane/RivaneUnlockKeys.h
  CONTENT "#pragma once\n// Generated at configure time; do not edit.\n#include <map>\n#include <string>\n\nnamespace rivane {\n\ninline const std::map<std::string, std::string> BuiltInUnlockKeys{\n@_rivane_unlock_keys@};\n\n} // namespace rivane\n"
  @ONLY)

ulvo_library(rivane_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/RFIDError.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDCard.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDCardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDKey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDKeyStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDSAM.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDMqttAdapter.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDMqttHandler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SAMManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CardReaderFactory.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/UlvoLUCv2/CardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/KavrelDES/CardUtils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/RecordCodec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/FileCopy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/WritePlan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/DESFireCardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/DESFireEV2CardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/KavrelDES/CardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/UlvoDESv3/CardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/UlvoDESv2/CardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/UlvoDESv1/Card.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/UlvoDESv1/CardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/Ombel/CardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDManager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDManagerImpl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDFirmware.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CardWrites.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Cards/CardFields.cpp
  LIBS rivane_config nfc_reader nfc_desfire nfc_sam nfc_base vestra_mqtt vestra_values vestra_runtime vestra_base
       nlohmann_json::nlohmann_json
  INCLUDES ${CMAKE_CURRENT_LIST_DIR} ${ULVO_ROOT}/src/lib)
target_include_directories(rivane_core PRIVATE ${CMAKE_BINARY_DIR}/generated/rivane)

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

ulvo_test(rivane_sam_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sam_test.cpp
  LIBS rivane_core sim_cards sim_desfire sim_sam)

ulvo_test(rivane_production_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/production_test.cpp
  LIBS rivane_core sim_cards sim_desfire sim_sam)

ulvo_test(rivane_remote_sam_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/remote_sam_test.cpp
  LIBS rivane_core sim_cards sim_desfire sim_sam)

ulvo_test(rivane_firmware_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/firmware_test.cpp
  LIBS rivane_core sim_cards sim_desfire)

ulvo_test(rivane_desfire_layouts_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/desfire_layouts_test.cpp
  LIBS rivane_core sim_cards sim_desfire)

ulvo_test(rivane_desfire_layouts_sam_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/desfire_layouts_sam_test.cpp
  LIBS rivane_core sim_cards sim_desfire sim_sam)

ulvo_test(rivane_sam_command_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sam_command_test.cpp
  LIBS rivane_core sim_cards sim_desfire sim_sam)

ulvo_test(rivane_kavreldes_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/kavreldes_test.cpp
  LIBS rivane_core sim_cards sim_desfire sim_sam)

ulvo_test(rivane_card_write_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/card_write_test.cpp
  LIBS rivane_core sim_cards sim_desfire)

ulvo_test(rivane_write_retry_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/write_retry_test.cpp
  LIBS rivane_core sim_cards sim_desfire sim_sam)
