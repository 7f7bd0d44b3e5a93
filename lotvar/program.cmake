# The lotvar program: the engine wiring the two halves (stand-ins until the
# halves land) to their connections, and the signal handling of main.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})

ulvo_qt_library(lotvar_engine
  SOURCES
    ${_lotvar}/Engine.h ${_lotvar}/Engine.cpp
    ${_lotvar}/UnixSignals.h ${_lotvar}/UnixSignals.cpp
  LIBS lotvar_frame lotvar_gps_service lotvar_location)

add_executable(lotvar ${_lotvar}/main.cpp)
target_link_libraries(lotvar PRIVATE lotvar_engine)

# Tests: the frame's classes in process, the program in folders of its own.
add_library(lotvar_test_support STATIC ${_lotvar}/tests/LotvarTest.h ${_lotvar}/tests/LotvarTest.cpp)
target_link_libraries(lotvar_test_support PUBLIC lotvar_frame qtmqtt_test_support ulvo_testsupport)
ulvo_test_code(lotvar_test_support)
target_include_directories(lotvar_test_support PUBLIC ${_lotvar}/tests)

ulvo_qt_test(lotvar_frame_test LABEL lotvar
  SOURCES
    ${_lotvar}/tests/settings_test.cpp
    ${_lotvar}/tests/json_test.cpp
    ${_lotvar}/tests/mqtt_test.cpp
    ${_lotvar}/tests/logger_test.cpp
  LIBS lotvar_test_support lotvar_engine Qt5::Test)

ulvo_qt_test(lotvar_program_test LABEL lotvar
  SOURCES ${_lotvar}/tests/program_test.cpp ${ULVO_ROOT}/lib/Vestra/tests/mqtt_probe.cpp
  LIBS lotvar_test_support)
target_include_directories(lotvar_program_test PRIVATE ${ULVO_ROOT}/lib/Vestra/tests)
target_compile_definitions(lotvar_program_test PRIVATE
  LOTVAR_BINARY="$<TARGET_FILE:lotvar>"
  SYSLOG_CAPTURE="${_lotvar}/tests/syslog_capture.py"
  MODEM_TESTBED="$<TARGET_FILE:modem_testbed>" SOURCE_DIR="${ULVO_ROOT}")
add_dependencies(lotvar_program_test lotvar modem_testbed)
