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
    ${CMAKE_CURRENT_LIST_DIR}/EngineConnections.cpp ${CMAKE_CURRENT_LIST_DIR}/EngineUsage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/WorkingFile.h ${CMAKE_CURRENT_LIST_DIR}/WorkingFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RuntimeFolder.h ${CMAKE_CURRENT_LIST_DIR}/RuntimeFolder.cpp
  LIBS qtmqtt vestra_base vestra_values Qt5::DBus Qt5::Network KF5::NetworkManagerQt KF5::ModemManagerQt
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

add_executable(ostrel ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(ostrel PRIVATE ostrel_core)

ulvo_qt_test(ostrel_texts_test LABEL ostrel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/texts_test.cpp
  LIBS ostrel_core)

ulvo_qt_test(ostrel_config_test LABEL ostrel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/config_test.cpp
  LIBS ostrel_core)

add_library(ostrel_test_fixture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tests/OstrelFixture.h ${CMAKE_CURRENT_LIST_DIR}/tests/OstrelFixture.cpp)
target_link_libraries(ostrel_test_fixture PUBLIC ulvo_testsupport qtmqtt_test_support)
ulvo_test_code(ostrel_test_fixture)
target_include_directories(ostrel_test_fixture PUBLIC ${CMAKE_CURRENT_LIST_DIR}/tests)
target_compile_definitions(ostrel_test_fixture PRIVATE
  OSTREL_BINARY="$<TARGET_FILE:ostrel>"
  NETBUS_SCRIPT="${ULVO_ROOT}/sim/netbus/netbus.py")

# Each runs the program against the mock bus and a broker; the veth test
# moves itself into a private network namespace (needs root and iproute2).
foreach(test program engine connection usage usage_veth ipc)
  ulvo_qt_test(ostrel_${test}_test LABEL ostrel
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${test}_test.cpp
    LIBS ostrel_test_fixture ostrel_core)
  add_dependencies(ostrel_${test}_test ostrel)
endforeach()
