# Orsine's own build of the support library and the NFC layer: the shared
# units compiled from their own sources, with Orsine's variants in place of
# the units it changes and its additions beside them. Only the Orsine
# programs and their tests link it; it links no vestra_* or nfc_* library,
# from which a replaced unit could be pulled back in.
find_package(SQLiteCpp REQUIRED)

set(_vestra ${ULVO_ROOT}/lib/Vestra/src)
set(_nfc ${ULVO_ROOT}/src/lib/NFC)
set(_orsine ${CMAKE_CURRENT_LIST_DIR}/lib)

ulvo_library(orsine_lib
  SOURCES
    # Shared units, unchanged.
    ${_vestra}/String.cpp
    ${_vestra}/Utils.cpp
    ${_vestra}/AtomicFile.cpp
    ${_vestra}/InstanceLock.cpp
    ${_vestra}/Log.cpp
    ${_vestra}/Logger.cpp
    ${_vestra}/OptionNumber.cpp
    ${_vestra}/Clock.cpp
    ${_vestra}/Date.cpp
    ${_vestra}/Time.cpp
    ${_vestra}/DateTime.cpp
    ${_vestra}/Random.cpp
    ${_vestra}/CRC.cpp
    ${_vestra}/Variant.cpp
    ${_vestra}/VariantMap.cpp
    ${_vestra}/VariantJson.cpp
    ${_vestra}/Settings.cpp
    ${_vestra}/MQTT/Schema.cpp
    ${_vestra}/RegularFile.cpp
    ${_vestra}/MQTT/Payload.cpp
    ${_vestra}/MQTT/Topic.cpp
    ${_vestra}/Number.cpp
    ${_vestra}/Semaphore.cpp
    ${_vestra}/Mutex.cpp
    ${_vestra}/Thread.cpp
    ${_vestra}/SerialPort.cpp
    ${_nfc}/Common/NFCLog.cpp
    ${_nfc}/Common/NFCCrypto.cpp
    ${_nfc}/Common/TDes.cpp
    ${_nfc}/Common/BlockCipher.cpp
    ${_nfc}/Common/ISO14443.cpp
    ${_nfc}/Common/ISO7816.cpp
    ${_nfc}/Common/NFCTag.cpp
    ${_nfc}/Common/NFCSam.cpp
    ${_nfc}/Protocols/Ultralight.cpp
    ${_nfc}/Protocols/Classic.cpp
    ${_nfc}/Protocols/DESFire.cpp
    ${_nfc}/Protocols/MifareSAM.cpp
    ${_nfc}/Common/NFCError.cpp
    ${_nfc}/Common/NFCReader.cpp
    ${_nfc}/Z2151/Message.cpp
    ${_nfc}/Z2151/Transport.cpp
    ${_nfc}/Z2151/Reader.cpp
    ${_nfc}/Elatec/prs.cpp
    ${_nfc}/Elatec/elatec.cpp
    # Orsine's versions of shared units (in place of ClockTime.cpp,
    # NFCCryptoAES.cpp, MifareSAMEncipher.cpp and NFCReaderDevice.cpp).
    ${_orsine}/ClockTime.cpp
    ${_orsine}/NFCCryptoAES.cpp
    ${_orsine}/MifareSAMEncipher.cpp
    ${_orsine}/NFCReaderDevice.cpp
    # Orsine's additions.
    ${_orsine}/DedadLocalDriver.cpp
    ${_orsine}/VariantExtras.cpp
    ${_orsine}/TextExtras.cpp
    ${_orsine}/FileExtras.cpp
    ${_orsine}/RuntimeExtras.cpp
    ${_orsine}/SettingStoreFiles.cpp
    ${_orsine}/ATR.cpp
    ${_orsine}/Protocol.cpp
    ${_orsine}/ElatecCalls.cpp
    ${_orsine}/CryptoExtras.cpp
    ${_orsine}/CardCommands.cpp
  LIBS nolvex terminal_platform SQLiteCpp OpenSSL::Crypto ZLIB::ZLIB Threads::Threads
  INCLUDES ${_orsine} ${ULVO_ROOT}/platform/terminal)
# The switch that turns on Orsine's members of the shared headers; every
# target that links orsine_lib sees the same headers.
target_compile_definitions(orsine_lib PUBLIC ORSINE_BUILD)
target_link_libraries(orsine_lib PUBLIC nlohmann_json::nlohmann_json)

include(${CMAKE_CURRENT_LIST_DIR}/lib/LinkCheck.cmake)

foreach(_t variants atr protocol settings_files crypto)
  ulvo_test(orsine_${_t}_test LABEL orsine
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${_t}_test.cpp
    LIBS orsine_lib)
endforeach()

ulvo_test(orsine_cards_test LABEL orsine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cards_test.cpp
  LIBS orsine_lib sim_cards sim_desfire sim_sam)
target_include_directories(orsine_cards_test PRIVATE ${ULVO_ROOT}/src/lib/NFC/tests)

ulvo_test(orsine_elatec_test LABEL orsine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/elatec_test.cpp
  LIBS orsine_lib sim_elatec)

# The local reader driver and Orsine's NFC::Reader on the simulated terminal.
ulvo_test(orsine_reader_test LABEL orsine
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/driver_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/reader_test.cpp
  LIBS orsine_lib sim_terminal_rig)
target_include_directories(orsine_reader_test PRIVATE ${ULVO_ROOT}/src/lib/NFC/tests)
