# The GPS half's MQTT service: the GPS topics on their own connection, the
# GPS start-up and the position source in use (modem port or simulator).
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})

ulvo_qt_library(lotvar_gps_service
  SOURCES
    ${_lotvar}/Lotvar.h ${_lotvar}/Lotvar.cpp
    ${_lotvar}/LotvarPrivate.h ${_lotvar}/LotvarPrivate.cpp
  LIBS lotvar_usb lotvar_gps lotvar_frame
  INCLUDES ${_lotvar})

ulvo_qt_test(lotvar_service_test LABEL lotvar
  SOURCES ${_lotvar}/tests/service_test.cpp ${_lotvar}/tests/ModemFixture.h ${_lotvar}/tests/ModemFixture.cpp
  LIBS lotvar_gps_service lotvar_test_support sim_modem PkgConfig::UMOCKDEV Qt5::Test)
