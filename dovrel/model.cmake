# Print model, printer status, image loading and the ESC/POS command
# generator every printer driver derives from.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp)

ulvo_library(dovrel_model
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/Types/Style.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Types/Symbols.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Types/Status.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Image.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Protocol/EscPos/Driver.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/src
  LIBS dovrel_codepage platform_imagefile vestra_values vestra_base nlohmann_json::nlohmann_json PkgConfig::QRCODEGEN)

ulvo_test(dovrel_model_test LABEL dovrel
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/types_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/escpos_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/qr_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/image_test.cpp
  LIBS dovrel_model)
