# Ostrel, the network manager: a Qt program following NetworkManager and
# ModemManager over D-Bus (KF5 NetworkManagerQt and ModemManagerQt).
find_package(Qt5 5.15 REQUIRED COMPONENTS Core DBus Network)
find_package(KF5NetworkManagerQt REQUIRED)
find_package(KF5ModemManagerQt REQUIRED)

ulvo_qt_library(ostrel_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Texts.h ${CMAKE_CURRENT_LIST_DIR}/Texts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Config.h ${CMAKE_CURRENT_LIST_DIR}/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Documents.h ${CMAKE_CURRENT_LIST_DIR}/Documents.cpp
    ${CMAKE_CURRENT_LIST_DIR}/IPC.h ${CMAKE_CURRENT_LIST_DIR}/IPC.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Engine.h ${CMAKE_CURRENT_LIST_DIR}/Engine.cpp
  LIBS qtmqtt vestra_base Qt5::DBus Qt5::Network KF5::NetworkManagerQt KF5::ModemManagerQt)

add_executable(ostrel ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(ostrel PRIVATE ostrel_core)
