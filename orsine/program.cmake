# The Orsine program: one set of objects linked twice, as `orsine` for the
# payment terminal's platform layer and as `orsine-sim` on the simulated
# terminal of a scenario file (ORSINE_SCENARIO), which writes the terminal's
# events to standard error.
set(_program ${CMAKE_CURRENT_LIST_DIR}/program)

add_library(orsine_program OBJECT
  ${_program}/main.cpp
  ${_program}/Config.cpp
  ${_program}/Orsine.cpp
  ${_program}/Handlers.cpp
  ${_program}/UpdateFirmware.cpp
  ${_program}/StopSignal.cpp)
target_link_libraries(orsine_program PUBLIC orsine_lib)
target_include_directories(orsine_program PUBLIC ${_program})

add_executable(orsine ${_program}/DeviceTerminal.cpp)
target_link_libraries(orsine PRIVATE orsine_program orsine_lib)

add_executable(orsine-sim ${_program}/SimTerminal.cpp)
target_link_libraries(orsine-sim PRIVATE orsine_program orsine_lib sim_terminal_rig)

# Tests: orsine-sim on a pseudo-terminal line, the landed client on the other end.
foreach(_t commands cards startup config e2e)
  ulvo_test(orsine_server_${_t}_test LABEL orsine
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/server_${_t}_test.cpp
    LIBS nfc_reader ulvo_testsupport)
  add_dependencies(orsine_server_${_t}_test orsine-sim)
  target_compile_definitions(orsine_server_${_t}_test PRIVATE
    ORSINE_SIM_BINARY="$<TARGET_FILE:orsine-sim>"
    ORSINE_SCENARIOS="${ULVO_ROOT}/sim/terminal-rig/scenarios")
endforeach()
# The read through the SAM shares its body with the NFC layer's own test.
target_include_directories(orsine_server_e2e_test PRIVATE ${ULVO_ROOT}/src/lib/NFC/tests ${ULVO_ROOT}/sim)
target_link_libraries(orsine_server_e2e_test PRIVATE sim_desfire sim_sam)
