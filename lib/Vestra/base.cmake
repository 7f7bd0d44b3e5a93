# Text, file, log and time helpers of the support library, and the programs'
# command line.
find_package(CLI11 REQUIRED CONFIG)

ulvo_library(vestra_base
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/String.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Utils.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/AtomicFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/RegularFile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/InstanceLock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Log.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Logger.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Clock.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/ClockTime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Date.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Time.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/DateTime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Random.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/CRC.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/CommandLine.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/OptionNumber.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/StopSignals.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/BrokerReach.cpp
  LIBS OpenSSL::Crypto ZLIB::ZLIB Threads::Threads)
# The parser library is header-only and slow to compile: its own unit, out of
# the batches, so a change elsewhere in the library does not compile it again.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/CommandLine.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_link_libraries(vestra_base PRIVATE CLI11::CLI11)

ulvo_test(base_test LABEL vestra
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/base_string_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base_utils_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base_atomicfile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base_regularfile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base_instancelock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base_log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base_stopsignals_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base_time_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/base_random_crc_test.cpp
  LIBS vestra_base)
