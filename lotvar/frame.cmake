# Lotvar's frame: the settings table and views, the settings store, the JSON
# view, command line, logger and the reconnecting broker connection, shared
# by both halves of the service.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})
find_package(Qt5 5.15 REQUIRED COMPONENTS Core Test)

ulvo_qt_library(lotvar_frame
  SOURCES
    ${_lotvar}/Identity.h ${_lotvar}/Identity.cpp
    ${_lotvar}/Defaults.cpp
    ${_lotvar}/Configuration.h ${_lotvar}/Configuration.cpp
    ${_lotvar}/manager/Settings.h ${_lotvar}/manager/Settings.cpp
    ${_lotvar}/manager/Secrets.h ${_lotvar}/manager/Secrets.cpp
    ${_lotvar}/manager/JsonSettings.h ${_lotvar}/manager/JsonSettings.cpp
    ${_lotvar}/manager/RemoteSettings.h ${_lotvar}/manager/RemoteSettings.cpp
    ${_lotvar}/manager/CLI.h ${_lotvar}/manager/CLI.cpp
    ${_lotvar}/manager/Logger.h ${_lotvar}/manager/Logger.cpp
    ${_lotvar}/manager/MqttClient.h ${_lotvar}/manager/MqttClient.cpp
    ${_lotvar}/manager/Payload.h ${_lotvar}/manager/Payload.cpp
  LIBS qtmqtt vestra_values nlohmann_json::nlohmann_json
  INCLUDES ${_lotvar})
# Fatal messages name their function, file and line.
target_compile_definitions(lotvar_frame PUBLIC QT_MESSAGELOGCONTEXT
  PRIVATE LOTVAR_BUILD_TYPE="${CMAKE_BUILD_TYPE}")
