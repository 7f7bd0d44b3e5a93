# The printer service's core: settings, status poll, one lock around the
# driver, and printer detection through udev.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)

ulvo_library(dovrel_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Dovrel.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Detection.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/src
  LIBS dovrel_printers PkgConfig::LIBUDEV)

ulvo_test(dovrel_core_test LABEL dovrel
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/core_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/detection_test.cpp
  LIBS dovrel_core sim_printer)
