# Printer drivers: the Custom mPlus2 family on a USB serial line, the Custom
# TL60 on a USB printer node and the Seiko CAPD247 on USB, serial or parallel.
ulvo_library(dovrel_printers
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/AsyncWrite.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/DeviceAccess.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Rules.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Custom/TL60/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Custom/TL60/Driver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Seiko/CAPD247/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Seiko/CAPD247/Device.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Seiko/CAPD247/Driver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Custom/mPlus2/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Custom/mPlus2/Driver.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/src
  LIBS dovrel_model vestra_values vestra_io vestra_runtime)

ulvo_test(dovrel_printers_test LABEL dovrel
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/mplus2_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/tl60_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/capd247_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/capd247_device_test.cpp
  LIBS dovrel_printers sim_printer)

# The CAPD247 driver's tests run in a mount namespace of their own with a
# private /dev/shm, where the driver keeps its dangerous-command log.
ulvo_test(dovrel_capd247_test LABEL dovrel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/capd247_test.cpp
  LIBS dovrel_printers sim_printer)
