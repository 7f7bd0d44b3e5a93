# Halvik's card library: utilities shared by every module (bit fields, the
# card's calendar, the time snapshot, tracing by switch files).
ulvo_library(halvik_calypso
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Trace.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

ulvo_test(halvik_utils_test LABEL halvik
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/trace_test.cpp
  LIBS halvik_calypso)

# The Calypso command set with the SAM's secure sessions, over the coupler layer.
ulvo_library(halvik_card
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/CardAccess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/IsrModel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Rules.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Sale.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/RecordImage.cpp
  LIBS halvik_coupler
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})
# One batch per trace module: each module's units define its own trace macros
# (DFT, DFTN) under the same names.
set_target_properties(halvik_card PROPERTIES UNITY_BUILD_MODE GROUP)
set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/CardAccess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/IsrModel.cpp
  PROPERTIES UNITY_GROUP morvask)
set_source_files_properties(
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Rules.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/Sale.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/RecordImage.cpp
  PROPERTIES UNITY_GROUP tessamir)

ulvo_test(halvik_card_test LABEL halvik
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/exchange_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/detect_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/codec_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/access_test.cpp
  LIBS halvik_card sim_calypso sim_dedad_reader sim_desfire sim_field)
target_compile_definitions(halvik_card_test PRIVATE HALVIK_CARDS="${CMAKE_CURRENT_LIST_DIR}/calypso/tests/cards.json")

# Ticketing rules of a validation, on decoded card data with a fixed clock.
ulvo_test(halvik_rules_test LABEL halvik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/rules_test.cpp
  LIBS halvik_card ulvo_testsupport)

ulvo_test(halvik_rules_card_test LABEL halvik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/rules_card_test.cpp
  LIBS halvik_card sim_calypso sim_dedad_reader sim_desfire sim_field)
target_compile_definitions(halvik_rules_card_test PRIVATE HALVIK_CARDS="${CMAKE_CURRENT_LIST_DIR}/calypso/tests/cards.json")

# Sale, sale cancellation, record images and the expert dump on the card models.
ulvo_test(halvik_sale_test LABEL halvik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/calypso/tests/sale_test.cpp
  LIBS halvik_card sim_calypso sim_dedad_reader sim_desfire sim_field)
target_compile_definitions(halvik_sale_test PRIVATE HALVIK_CARDS="${CMAKE_CURRENT_LIST_DIR}/calypso/tests/cards.json")
