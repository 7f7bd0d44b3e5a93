# Tenvik's MQTT and TCP interfaces and the program.
ulvo_library(tenvik_service
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mqtt/BoardMqttAdaptor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/mqtt/ConfigMqttAdaptor.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tcp/Service.cpp
  LIBS tenvik_manager vestra_mqtt vestra_io
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

add_executable(tenvik ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(tenvik PRIVATE tenvik_service)

ulvo_test(tenvik_program_test LABEL tenvik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/program_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/nodes_test.cpp
    ${ULVO_ROOT}/lib/Vestra/tests/mqtt_probe.cpp
  LIBS tenvik_service sim_lpc)
target_include_directories(tenvik_program_test PRIVATE ${ULVO_ROOT}/lib/Vestra/tests)
target_compile_definitions(tenvik_program_test PRIVATE TENVIK_PROGRAM="$<TARGET_FILE:tenvik>")
target_include_directories(tenvik_program_test PRIVATE ${ULVO_ROOT}/lib/Vestra/tests)
add_dependencies(tenvik_program_test tenvik)

ulvo_test(tenvik_commands_test LABEL tenvik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/commands_test.cpp
  LIBS tenvik_service sim_lpc)
