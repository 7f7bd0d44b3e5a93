# The location half: the vehicle and route monitors and the location
# interface on MQTT (subscriptions, dispatch, payloads, routes and inputs).
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Positioning Test)

ulvo_qt_library(lotvar_location
  SOURCES
    ${_lotvar}/location/VehicleMonitor.h ${_lotvar}/location/VehicleMonitor.cpp
    ${_lotvar}/location/RouteMonitor.h ${_lotvar}/location/RouteMonitor.cpp
    ${_lotvar}/location/LocationManagerPrivate.h ${_lotvar}/location/LocationManagerPrivate.cpp
    ${_lotvar}/location/FixUnits.h ${_lotvar}/location/LocationInputs.cpp
    ${_lotvar}/location/LocationManager.h ${_lotvar}/location/LocationManager.cpp
  LIBS lotvar_route lotvar_frame
  INCLUDES ${_lotvar})

# Against mosquitto, with test clients in the GPS half's and the
# dispatcher's places and the fix replay (sim/route/replay_fixes.py).
ulvo_qt_test(lotvar_location_test LABEL lotvar
  SOURCES
    ${_lotvar}/tests/RouteFixture.h ${_lotvar}/tests/RouteFixture.cpp
    ${_lotvar}/tests/LocationFixture.h ${_lotvar}/tests/LocationFixture.cpp
    ${_lotvar}/tests/vehicle_monitor_test.cpp
    ${_lotvar}/tests/route_monitor_test.cpp
    ${_lotvar}/tests/location_test.cpp
    ${_lotvar}/tests/location_trip_test.cpp
  LIBS lotvar_location lotvar_test_support PkgConfig::GEOGRAPHICLIB Qt5::Test)
target_compile_definitions(lotvar_location_test PRIVATE
  REPLAY_FIXES="${ULVO_ROOT}/sim/route/replay_fixes.py")
