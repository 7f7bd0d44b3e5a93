# Halvik's updater: the reader facade, the firmware transfer, the update
# worker and progress display, and the program with its window.
ulvo_find_qt()
find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets SerialPort Test)

ulvo_qt_library(halvik_app
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/app/FirmwareTransfer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app/SmartCardReader.h
    ${CMAKE_CURRENT_LIST_DIR}/app/SmartCardReader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app/UpdateWorker.h
    ${CMAKE_CURRENT_LIST_DIR}/app/UpdateWorker.cpp
  LIBS halvik_coupler halvik_card zmodem Qt5::SerialPort
  INCLUDES ${CMAKE_CURRENT_LIST_DIR})

add_executable(halvik ${CMAKE_CURRENT_LIST_DIR}/app/main.cpp)
set_target_properties(halvik PROPERTIES AUTOMOC ON)
target_link_libraries(halvik PRIVATE halvik_app Qt5::Widgets)

ulvo_qt_test(halvik_app_test LABEL halvik TIMEOUT 300
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/app/tests/transfer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app/tests/facade_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app/tests/card_facade_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/app/tests/worker_test.cpp
  LIBS halvik_app sim_dedad_reader sim_calypso Qt5::Test)
target_compile_definitions(halvik_app_test PRIVATE HALVIK_CARDS="${CMAKE_CURRENT_LIST_DIR}/calypso/tests/cards.json")

ulvo_test(halvik_program_test LABEL halvik TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/tests/program_test.cpp
  LIBS sim_dedad_reader sim_calypso OpenSSL::Crypto)
target_compile_definitions(halvik_program_test PRIVATE HALVIK_PROGRAM="$<TARGET_FILE:halvik>"
  HALVIK_DEMO="${ULVO_ROOT}/halvik/demo.sh")
add_dependencies(halvik_program_test halvik dedad_reader_sim)
