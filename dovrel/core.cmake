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

# Printer detection as the service does it, for trying a device by hand and
# for the test bed's tests.
add_executable(dovrel_detect ${CMAKE_CURRENT_LIST_DIR}/tools/dovrel_detect.cpp)
target_link_libraries(dovrel_detect PRIVATE dovrel_core)

ulvo_test(dovrel_testbed_test LABEL dovrel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/testbed_test.cpp
  LIBS ulvo_testsupport)
target_compile_definitions(dovrel_testbed_test PRIVATE
  PRINTER_TESTBED="$<TARGET_FILE:printer_testbed>" DOVREL_DETECT="$<TARGET_FILE:dovrel_detect>")
add_dependencies(dovrel_testbed_test printer_testbed dovrel_detect)
