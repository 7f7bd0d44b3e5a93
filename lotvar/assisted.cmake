# The GNSS assistance file: the downloader with its time limit (Qt Network)
# and the assisted-data update that keeps "agps.bin" fresh.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Network)

ulvo_qt_library(lotvar_assisted
  SOURCES
    ${_lotvar}/manager/Downloader.h ${_lotvar}/manager/Downloader.cpp
    ${_lotvar}/manager/FileSaver.h ${_lotvar}/manager/FileSaver.cpp
    ${_lotvar}/AssistedData.h ${_lotvar}/AssistedData.cpp
  LIBS lotvar_frame vestra_values Qt5::Network
  INCLUDES ${_lotvar})

# Against the loopback assistance server (sim/agps).
ulvo_qt_test(lotvar_assisted_test LABEL lotvar
  SOURCES ${_lotvar}/tests/assisted_test.cpp ${_lotvar}/tests/ModemFixture.h ${_lotvar}/tests/ModemFixture.cpp
  LIBS lotvar_assisted lotvar_at lotvar_test_support sim_modem Qt5::Test)
