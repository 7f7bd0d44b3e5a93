# The GPS half's position sources and status: the program's own NMEA
# sentence functions, the route simulator, the live NMEA port (Qt
# Positioning over Qt SerialPort), the status record and the week-rollover
# correction.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Positioning SerialPort Test)

ulvo_qt_library(lotvar_gps
  SOURCES
    ${_lotvar}/gps/Nmea.h ${_lotvar}/gps/Nmea.cpp
    ${_lotvar}/gps/Rollover.h ${_lotvar}/gps/Rollover.cpp
    ${_lotvar}/gps/GpsStatus.h ${_lotvar}/gps/GpsStatus.cpp
    ${_lotvar}/gps/GPSSimulator.h ${_lotvar}/gps/GPSSimulator.cpp
    ${_lotvar}/gps/QtDataHandler.h ${_lotvar}/gps/QtDataHandler.cpp
  LIBS lotvar_frame Qt5::Positioning Qt5::SerialPort
  INCLUDES ${_lotvar})

ulvo_qt_test(lotvar_gps_test LABEL lotvar
  SOURCES ${_lotvar}/tests/gps_test.cpp
  LIBS lotvar_gps lotvar_test_support Qt5::Test)

ulvo_qt_test(lotvar_live_test LABEL lotvar
  SOURCES ${_lotvar}/tests/live_test.cpp
  LIBS lotvar_gps lotvar_test_support Qt5::Test)
target_compile_definitions(lotvar_live_test PRIVATE GNSS_RECEIVER="$<TARGET_FILE:sim_gnss_receiver>")
add_dependencies(lotvar_live_test sim_gnss_receiver)
