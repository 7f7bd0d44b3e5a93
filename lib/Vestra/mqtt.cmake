# MQTT layer: the broker connection (MQTTClient) and the service-side client
# with its topic conventions (MQTT::Client), and the plumbing of a broker
# service (MQTT::Service).
ulvo_library(vestra_mqtt
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTTMemoryPersistence.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTTClient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/NoDelay.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/PahoSocket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/Types.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/Client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/ClientRpc.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/ClientTree.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/Link.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/Service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/BrokerTrial.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/KeptBroker.cpp
  LIBS vestra_values vestra_runtime vestra_base PahoMqttCpp::paho-mqttpp3 Threads::Threads)
# It reads the kernel's own tcp_info (linux/tcp.h), which clashes with
# netinet/tcp.h in one unity source.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/PahoSocket.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

add_executable(mqtt_will_peer ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_will_peer.cpp)
target_link_libraries(mqtt_will_peer PRIVATE vestra_mqtt)

ulvo_test(mqtt_connection_test LABEL mqtt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_connection_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_probe.cpp
  LIBS vestra_mqtt)
target_compile_definitions(mqtt_connection_test PRIVATE MQTT_WILL_PEER="$<TARGET_FILE:mqtt_will_peer>")
add_dependencies(mqtt_connection_test mqtt_will_peer)

ulvo_test(mqtt_client_test LABEL mqtt
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_rpc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_tree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_board_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_probe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_stop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_lanes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_cut_proxy.cpp
  LIBS vestra_mqtt)

ulvo_test(mqtt_link_test LABEL mqtt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_link_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_cut_proxy.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_stand_in_broker.cpp
  LIBS vestra_mqtt)

ulvo_test(mqtt_outbox_test LABEL mqtt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_outbox_test.cpp
  LIBS vestra_mqtt)

ulvo_test(mqtt_order_test LABEL mqtt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_order_test.cpp
  LIBS vestra_mqtt)

ulvo_test(mqtt_service_test LABEL mqtt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_service_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_move_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_probe.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_cut_proxy.cpp
  LIBS vestra_mqtt)

ulvo_test(mqtt_overload_test LABEL mqtt TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_overload_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_probe.cpp
  LIBS vestra_mqtt)

# The topic rule against the broker, over a raw socket client; it also
# replays the strings of the settings fuzz targets' inputs.
ulvo_test(mqtt_topic_broker_test LABEL mqtt
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mqtt_topic_broker_test.cpp
  LIBS vestra_values)
target_compile_definitions(mqtt_topic_broker_test PRIVATE ULVO_FUZZ_DIR="${PROJECT_SOURCE_DIR}/fuzz")
