# NFC layer base: driver interface, tag/SAM/ISO layers, log, card cryptography,
# Ultralight and Classic tags.
ulvo_library(nfc_base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Common/NFCCrypto.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Common/NFCCryptoAES.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Common/TDes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Common/BlockCipher.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Common/NFCLog.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Common/ISO14443.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Common/ISO7816.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Common/NFCTag.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Common/NFCSam.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Protocols/Ultralight.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Protocols/Classic.cpp
  LIBS vestra_base vestra_runtime OpenSSL::Crypto)

ulvo_test(base_crypto_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/base_crypto_test.cpp
  LIBS nfc_base ulvo_testsupport)

ulvo_test(base_layers_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/base_layers_test.cpp
  LIBS nfc_base sim_cards)

ulvo_test(base_ultralight_test LABEL nfc
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/base_ultralight_test.cpp
  LIBS nfc_base sim_cards)
