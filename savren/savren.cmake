# Savren, the passenger-screen manager: core, TQ40RV25 screen driver, MQTT
# interface and the program.
ulvo_library(savren_core
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/Types.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TimeHelpers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Savren.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Screens/TQ40RV25/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Screens/TQ40RV25/CodePage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Screens/TQ40RV25/Driver.cpp
    ${CMAKE_CURRENT_LIST_DIR}/API/MQTT/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/API/MQTT/Service.cpp
  LIBS dovrel_codepage vestra_mqtt vestra_io vestra_values vestra_runtime vestra_base nlohmann_json::nlohmann_json
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

add_executable(savren ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(savren PRIVATE savren_core)

ulvo_test(savren_driver_test LABEL savren
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/driver_test.cpp
  LIBS savren_core sim_screen)
target_include_directories(savren_driver_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)

ulvo_test(savren_core_test LABEL savren
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/core_test.cpp
  LIBS savren_core sim_screen)
target_include_directories(savren_core_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)

ulvo_test(savren_mqtt_test LABEL savren
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_test.cpp ${ULVO_ROOT}/lib/Vestra/tests/mqtt_probe.cpp
    ${ULVO_ROOT}/lib/Vestra/tests/mqtt_cut_proxy.cpp
  LIBS savren_core sim_screen)
target_include_directories(savren_mqtt_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests ${ULVO_ROOT}/lib/Vestra/tests)

ulvo_test(savren_flood_test LABEL savren TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/flood_test.cpp ${ULVO_ROOT}/lib/Vestra/tests/mqtt_probe.cpp
  LIBS savren_core sim_screen)
target_include_directories(savren_flood_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests ${ULVO_ROOT}/lib/Vestra/tests)

ulvo_test(savren_program_test LABEL savren
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/program_test.cpp ${ULVO_ROOT}/lib/Vestra/tests/mqtt_probe.cpp
  LIBS sim_screen vestra_mqtt)
target_include_directories(savren_program_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests ${ULVO_ROOT}/lib/Vestra/tests)
target_compile_definitions(savren_program_test PRIVATE SAVREN_PROGRAM="$<TARGET_FILE:savren>")
add_dependencies(savren_program_test savren)
