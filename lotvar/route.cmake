# The location half's route side: route documents and their two dialects,
# the stops with their distance trend and dwell time, the path geometry, the
# route engine, simulation paths (NMEA, KML) and the route's KML export.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Concurrent Positioning Test)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GEOGRAPHICLIB REQUIRED IMPORTED_TARGET geographiclib)
find_package(LibKML REQUIRED)
find_package(CURL REQUIRED)

ulvo_qt_library(lotvar_route
  SOURCES
    ${_lotvar}/route/Wkt.h ${_lotvar}/route/Wkt.cpp
    ${_lotvar}/route/RouteClock.h ${_lotvar}/route/RouteClock.cpp
    ${_lotvar}/route/Backend.h ${_lotvar}/route/Backend.cpp
    ${_lotvar}/route/BackendFactory.h ${_lotvar}/route/BackendFactory.cpp
    ${_lotvar}/route/Poi.h ${_lotvar}/route/Poi.cpp
    ${_lotvar}/route/CoordOps.h ${_lotvar}/route/CoordOps.cpp
    ${_lotvar}/route/PathMeasure.h ${_lotvar}/route/PathMeasure.cpp
    ${_lotvar}/route/Route.h ${_lotvar}/route/Route.cpp
    ${_lotvar}/route/SimulationPath.h ${_lotvar}/route/SimulationPath.cpp
    ${_lotvar}/route/RecordWriter.h ${_lotvar}/route/RecordWriter.cpp
    ${_lotvar}/route/RouteRecorder.h ${_lotvar}/route/RouteRecorder.cpp
    ${_lotvar}/route/FtpClient.h ${_lotvar}/route/FtpClient.cpp
  LIBS lotvar_frame vestra_values Qt5::Concurrent Qt5::Positioning kmldom kmlbase CURL::libcurl
  INCLUDES ${_lotvar} ${_lotvar}/route)

# The replays drive whole trips through the route engine, some 15 s of CPU
# time: a busy runner must not end them.
ulvo_qt_test(lotvar_route_test LABEL lotvar TIMEOUT 600
  SOURCES
    ${_lotvar}/tests/RouteFixture.h ${_lotvar}/tests/RouteFixture.cpp
    ${_lotvar}/tests/backend_test.cpp
    ${_lotvar}/tests/poi_test.cpp
    ${_lotvar}/tests/coordops_test.cpp
    ${_lotvar}/tests/sample_route_test.cpp
    ${_lotvar}/tests/route_test.cpp
    ${_lotvar}/tests/route_replay_test.cpp
    ${_lotvar}/tests/simulation_test.cpp
    ${_lotvar}/tests/recorder_test.cpp
    ${_lotvar}/tests/cleanup_test.cpp
    ${_lotvar}/tests/ftpclient_test.cpp
    ${_lotvar}/tests/address_test.cpp
  LIBS lotvar_route lotvar_gps lotvar_test_support PkgConfig::GEOGRAPHICLIB Qt5::Test CURL::libcurl)
