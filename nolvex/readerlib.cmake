find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
# Reader-library layers over the hardware layer.
# Its units are compiled one by one: each component's unit names its own
# status codes alike (INVALID_BLOCK, PROTOCOL, status()).
ulvo_pic_library(nolvex_readerlib SEPARATE_UNITS
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/Iso14443a.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/MifareClassic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/Iso14443b.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/Iso14443p4a.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/Iso14443p4.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/Mifare.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/CrcTools.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/Sri.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/SamBus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/As3911Binding.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/KeyStore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/Crypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/Ultralight.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/UltralightSam.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/MifarePlus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/MifarePlusSam.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/KeyStoreSam.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/readerlib ${CMAKE_CURRENT_LIST_DIR}/hal ${CMAKE_CURRENT_LIST_DIR}/devices
  LIBS ZLIB::ZLIB OpenSSL::Crypto terminal_platform)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_readerlib>")

# Protocol suites over the callback rig and the field simulator.
ulvo_test(nolvex_readerlib_test LABEL nolvex
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/CallbackRig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/Rc663Rig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/rc663_hw_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/classic_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/keystore_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/hw_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/iso14443a_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/iso14443b_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/iso14443p4_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/mifare_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/sri_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/As3911Rig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/binding_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/ultralight_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/plus_test.cpp
  LIBS nolvex_readerlib nolvex_hal nolvex_readerlib nolvex_devices nolvex_client sim_rc663 sim_field sim_cards sim_desfire ZLIB::ZLIB
       ulvo_testsupport sim_as3911 sim_sam OpenSSL::Crypto)
target_include_directories(nolvex_readerlib_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/devices/tests)

# Crypto block and random source against published vectors and OpenSSL.
ulvo_test(nolvex_crypto_test LABEL nolvex
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/crypto_test.cpp
  LIBS nolvex_readerlib nolvex_hal nolvex_readerlib nolvex_devices nolvex_client sim_sam ulvo_testsupport OpenSSL::Crypto)

# The Ultralight and MIFARE Plus layers through the SAM model, beside their
# software twins.
ulvo_test(nolvex_readerlib_sam_test LABEL nolvex
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hal/tests/SamRig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/CallbackRig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/Rc663Rig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/As3911Rig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/sam_layers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests/keystore_sam_test.cpp
  LIBS nolvex_readerlib nolvex_hal nolvex_readerlib nolvex_devices nolvex_client sim_rc663 sim_as3911 sim_field
       sim_cards sim_sam ulvo_testsupport OpenSSL::Crypto ZLIB::ZLIB)
target_include_directories(nolvex_readerlib_sam_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/devices/tests
                           ${CMAKE_CURRENT_LIST_DIR}/readerlib/tests ${CMAKE_CURRENT_LIST_DIR}/hal/tests)
