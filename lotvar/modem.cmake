# The modem layer: the Quectel file store over AT and its upload checksum.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})

ulvo_qt_library(lotvar_modem
  SOURCES
    ${_lotvar}/modem/quectel/Checksum.h ${_lotvar}/modem/quectel/Checksum.cpp
    ${_lotvar}/modem/quectel/File.h ${_lotvar}/modem/quectel/File.cpp
  LIBS lotvar_at
  INCLUDES ${_lotvar})

ulvo_qt_test(lotvar_modem_test LABEL lotvar
  SOURCES ${_lotvar}/tests/modem_file_test.cpp ${_lotvar}/tests/ModemFixture.h ${_lotvar}/tests/ModemFixture.cpp
  LIBS lotvar_modem lotvar_test_support sim_modem)

# The simulator itself, from outside, with plain writes on its lines.
ulvo_test(sim_modem_test LABEL lotvar
  SOURCES ${_lotvar}/tests/modem_sim_test.cpp
  LIBS sim_modem ulvo_testsupport)
