# The AT layer: the synchronous channel on a modem's AT port with its line
# parser and AT log, the command model and the catalogue of commands, one
# unit per command.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt5 5.15 REQUIRED COMPONENTS Core SerialPort)

file(GLOB _lotvar_at_sources CONFIGURE_DEPENDS
  ${_lotvar}/at/*.h ${_lotvar}/at/*.cpp
  ${_lotvar}/at/*/*.h ${_lotvar}/at/*/*.cpp
  ${_lotvar}/at/*/*/*.h ${_lotvar}/at/*/*/*.cpp)
ulvo_qt_library(lotvar_at
  SOURCES ${_lotvar_at_sources}
  LIBS Qt5::SerialPort
  INCLUDES ${_lotvar})

ulvo_qt_test(lotvar_at_test LABEL lotvar
  SOURCES ${_lotvar}/tests/at_test.cpp ${_lotvar}/tests/ModemFixture.h ${_lotvar}/tests/ModemFixture.cpp
  LIBS lotvar_at lotvar_test_support sim_modem Qt5::Test)
