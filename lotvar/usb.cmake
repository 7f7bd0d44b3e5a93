# USB devices through libudev: the notifier of present, added and removed
# devices, and the watch that follows the supported modems among them. Its tests run under umockdev's preload library, in a test bed of
# simulated USB devices.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)

ulvo_qt_library(lotvar_usb
  SOURCES
    ${_lotvar}/manager/UdevNotifier.h ${_lotvar}/manager/UdevNotifier.cpp
    ${_lotvar}/ModemWatch.h ${_lotvar}/ModemWatch.cpp
  LIBS PkgConfig::LIBUDEV lotvar_modem
  INCLUDES ${_lotvar})

ulvo_qt_test(lotvar_usb_test LABEL lotvar
  SOURCES ${_lotvar}/tests/usb_test.cpp
  LIBS lotvar_usb lotvar_test_support PkgConfig::UMOCKDEV Qt5::Test)
