# Values, value maps, settings stores, MQTT settings and topic trees.
ulvo_library(vestra_values
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/Variant.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Number.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/VariantMap.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/VariantJson.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Settings.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/Schema.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/Members.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/Topic.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/Login.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/MQTT/Payload.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/LambdaTree.cpp
  LIBS vestra_base nlohmann_json::nlohmann_json)

ulvo_test(values_test LABEL vestra
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/values_variant_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/values_number_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/values_variantmap_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/values_settings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/values_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/values_lambdatree_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/values_schema_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/values_topic_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/values_payload_test.cpp
  LIBS vestra_values vestra_runtime)
