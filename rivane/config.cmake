# Rivane's configuration sections: the section base (merge over defaults,
# typed reading) and the reader section read by the card engine.
ulvo_library(rivane_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ConfigSection.cpp
    ${CMAKE_CURRENT_LIST_DIR}/RFIDConfig.cpp
  LIBS vestra_base nlohmann_json::nlohmann_json
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

ulvo_test(rivane_config_test LABEL rivane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/config_test.cpp
  LIBS rivane_config)
