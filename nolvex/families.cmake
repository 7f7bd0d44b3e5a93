# Client classes of the ISO 14443 layers, the SAM slots and the card
# families (MIFARE Classic, Plus, Ultralight, ST tags), exported from the
# shared nolvex.
ulvo_pic_library(nolvex_cards
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client/CISOLayer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CMifareSAM.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CardFamilies.cpp
  LIBS terminal_platform
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/client)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_cards>")

ulvo_test(nolvex_card_ops_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/tests/card_ops_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/server/tests/socket_value_test.cpp
  LIBS nolvex_cards nolvex_opserver nolvex_reader nolvex_server nolvex_readerlib nolvex_hal nolvex_devices
       nolvex_client sim_terminal_rig ZLIB::ZLIB OpenSSL::Crypto)

# Maintenance: antenna register tables and the reader's ISP firmware update.
find_package(ZLIB REQUIRED)
ulvo_pic_library(nolvex_maintenance
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client/CAntennaTuning.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/CFirmwareUpdate.cpp
  LIBS ZLIB::ZLIB terminal_platform
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/client)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_maintenance>")

ulvo_test(nolvex_maintenance_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server/tests/maintenance_test.cpp
  LIBS nolvex_maintenance nolvex_opserver nolvex_reader nolvex_server nolvex_readerlib nolvex_hal nolvex_devices
       nolvex_client sim_terminal_rig ZLIB::ZLIB)
