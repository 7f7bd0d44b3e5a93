# Text, file, log and time helpers of the support library.
ulvo_library(vestra_base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/String.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Logger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Date.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/DateTime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Random.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/CRC.cpp
  LIBS OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
