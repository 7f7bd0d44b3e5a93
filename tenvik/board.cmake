# Tenvik's board value types: firmware images and bootloader state, the pin
# and hardware status model, and the board settings.
ulvo_library(tenvik_board
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/board/Firmware.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board/Bootloader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board/GPIO.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board/HardwareStatus.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board/Config.cpp
  LIBS vestra_lpc vestra_values vestra_base nlohmann_json::nlohmann_json
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

ulvo_test(tenvik_board_test LABEL tenvik
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/firmware_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/config_test.cpp
  LIBS tenvik_board)

# The board control facade and the configuration file.
ulvo_library(tenvik_manager
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/board/Manager.cpp
    ${CMAKE_CURRENT_LIST_DIR}/board/ConfigAdaptor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config/Config.cpp
  LIBS tenvik_board vestra_lpc vestra_runtime vestra_values vestra_base nlohmann_json::nlohmann_json
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

ulvo_test(tenvik_manager_test LABEL tenvik
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/manager_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/config_file_test.cpp
  LIBS tenvik_manager sim_lpc)
