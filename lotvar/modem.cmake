# The modem layer: the modem table, factory and drivers with their GNSS
# control per vendor, the Quectel file store over AT and its upload checksum.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})

file(GLOB_RECURSE _lotvar_modem_sources CONFIGURE_DEPENDS ${_lotvar}/modem/*.h ${_lotvar}/modem/*.cpp)
ulvo_qt_library(lotvar_modem
  SOURCES ${_lotvar_modem_sources}
  LIBS lotvar_at
  INCLUDES ${_lotvar})

ulvo_qt_test(lotvar_modem_test LABEL lotvar
  SOURCES ${_lotvar}/tests/modem_file_test.cpp ${_lotvar}/tests/modem_test.cpp
          ${_lotvar}/tests/ModemFixture.h ${_lotvar}/tests/ModemFixture.cpp
  LIBS lotvar_modem lotvar_test_support sim_modem Qt5::Test)

# The simulator itself, from outside, with plain writes on its lines.
ulvo_test(sim_modem_test LABEL lotvar
  SOURCES ${_lotvar}/tests/modem_sim_test.cpp
  LIBS sim_modem ulvo_testsupport)
