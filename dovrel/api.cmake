# The printer service's interfaces (TCP command protocol, MQTT) and the
# dovrel program.
ulvo_library(dovrel_api
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/Version.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/API/TCP/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/API/TCP/Message.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/API/TCP/Service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/API/MQTT/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/API/MQTT/Service.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/src
  LIBS dovrel_core vestra_mqtt vestra_io)

add_executable(dovrel ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(dovrel PRIVATE dovrel_api)

ulvo_test(dovrel_api_test LABEL dovrel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/api_test.cpp ${ULVO_ROOT}/lib/Vestra/tests/mqtt_probe.cpp
  LIBS dovrel_api sim_printer)
target_include_directories(dovrel_api_test PRIVATE ${ULVO_ROOT}/lib/Vestra/tests)

ulvo_test(dovrel_flood_test LABEL dovrel TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/flood_test.cpp ${ULVO_ROOT}/lib/Vestra/tests/mqtt_probe.cpp
  LIBS dovrel_api)
target_include_directories(dovrel_flood_test PRIVATE ${ULVO_ROOT}/lib/Vestra/tests)

ulvo_test(dovrel_program_test LABEL dovrel TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/program_test.cpp
  LIBS vestra_io vestra_base)
target_compile_definitions(dovrel_program_test PRIVATE
  PRINTER_TESTBED="$<TARGET_FILE:printer_testbed>" DOVREL_PROGRAM="$<TARGET_FILE:dovrel>")
add_dependencies(dovrel_program_test printer_testbed dovrel)

# The program with the TL60 and the CAPD247 in the test bed, in a mount
# namespace of its own (the CAPD247 driver's log lives in /dev/shm).
ulvo_test(dovrel_program_printers_test LABEL dovrel TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/program_printers_test.cpp
  LIBS vestra_io)
target_compile_definitions(dovrel_program_printers_test PRIVATE
  PRINTER_TESTBED="$<TARGET_FILE:printer_testbed>" DOVREL_PROGRAM="$<TARGET_FILE:dovrel>")
add_dependencies(dovrel_program_printers_test printer_testbed dovrel)
