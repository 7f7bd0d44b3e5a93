# USB devices through libudev: the notifier of present, added and removed
# devices, the watch that follows the supported modems among them, and the
# GPS start-up that initialises the modem in use. Its tests run under umockdev's preload library, in a test bed of
# simulated USB devices.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
pkg_check_modules(UMOCKDEV REQUIRED IMPORTED_TARGET umockdev-1.0)

ulvo_qt_library(lotvar_usb
  SOURCES
    ${_lotvar}/manager/UdevNotifier.h ${_lotvar}/manager/UdevNotifier.cpp
    ${_lotvar}/ModemWatch.h ${_lotvar}/ModemWatch.cpp
    ${_lotvar}/GpsInit.h ${_lotvar}/GpsInit.cpp
  LIBS PkgConfig::LIBUDEV lotvar_modem lotvar_assisted
  INCLUDES ${_lotvar})

ulvo_qt_test(lotvar_usb_test LABEL lotvar
  SOURCES ${_lotvar}/tests/usb_test.cpp ${_lotvar}/tests/UsbTestBed.h
  LIBS lotvar_usb lotvar_test_support PkgConfig::UMOCKDEV Qt5::Test)

ulvo_qt_test(lotvar_gpsinit_test LABEL lotvar
  SOURCES ${_lotvar}/tests/gpsinit_test.cpp ${_lotvar}/tests/ModemFixture.h ${_lotvar}/tests/ModemFixture.cpp
  LIBS lotvar_usb lotvar_test_support sim_modem Qt5::Test)
