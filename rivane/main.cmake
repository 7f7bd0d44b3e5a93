# The rivane program: the interface services and main.
ulvo_library(rivane_service
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MQTTMessage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MQTTService.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TCPService.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TCPProtocol.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TCPError.cpp
  LIBS rivane_core rivane_config vestra_mqtt vestra_runtime
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

add_executable(rivane ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(rivane PRIVATE rivane_service)

ulvo_test(rivane_program_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/program_test.cpp
  LIBS rivane_config)
target_compile_definitions(rivane_program_test PRIVATE RIVANE_PROGRAM="$<TARGET_FILE:rivane>")
add_dependencies(rivane_program_test rivane)

ulvo_test(rivane_terminal_test LABEL rivane TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/terminal_test.cpp
  LIBS sim_terminal sim_sam sim_desfire nfc_reader nfc_desfire)
target_compile_definitions(rivane_terminal_test PRIVATE RIVANE_PROGRAM="$<TARGET_FILE:rivane>"
  TERMINAL_SIM="$<TARGET_FILE:terminal_sim>" ULVO_ROOT="${ULVO_ROOT}")
add_dependencies(rivane_terminal_test rivane terminal_sim)

ulvo_test(rivane_mqtt_payload_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_payload_test.cpp
  LIBS rivane_service)

ulvo_test(rivane_mqtt_service_test LABEL rivane TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_service_test.cpp ${ULVO_ROOT}/lib/Vestra/tests/mqtt_probe.cpp
  LIBS rivane_service sim_cards sim_desfire)
target_include_directories(rivane_mqtt_service_test PRIVATE ${ULVO_ROOT}/src/lib/Rivane/tests
  ${ULVO_ROOT}/lib/Vestra/tests)

ulvo_test(rivane_mqtt_program_test LABEL rivane TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_program_test.cpp
  LIBS sim_terminal sim_sam sim_desfire)
target_compile_definitions(rivane_mqtt_program_test PRIVATE RIVANE_PROGRAM="$<TARGET_FILE:rivane>")
# The broker link's bounds (MQTTOutbox.h, header only).
target_include_directories(rivane_mqtt_program_test PRIVATE ${ULVO_ROOT}/lib/Vestra/src)
add_dependencies(rivane_mqtt_program_test rivane)

ulvo_test(rivane_remote_sam_adapter_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/remote_sam_adapter_test.cpp
  LIBS rivane_service sim_cards sim_desfire sim_sam)
target_include_directories(rivane_remote_sam_adapter_test PRIVATE ${ULVO_ROOT}/src/lib/Rivane/tests)
target_compile_definitions(rivane_remote_sam_adapter_test PRIVATE
  ULTRALIGHT_ORACLE="${ULVO_ROOT}/src/lib/Rivane/tests/ultralight_oracle.py")

ulvo_test(rivane_tcp_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tcp_test.cpp
  LIBS rivane_service sim_cards sim_desfire)
target_include_directories(rivane_tcp_test PRIVATE ${ULVO_ROOT}/src/lib/Rivane/tests)
