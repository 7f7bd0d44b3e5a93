# Rivane's configuration: the section base (merge over defaults, typed
# reading), the reader, MQTT and TCP sections and the configuration file.
ulvo_library(rivane_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ConfigSection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MQTTConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TCPConfig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/Config.cpp
  LIBS vestra_values vestra_base nlohmann_json::nlohmann_json
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

ulvo_test(rivane_config_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/config_test.cpp
  LIBS rivane_config)
