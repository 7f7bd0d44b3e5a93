# Package reception in the Orsine program: the ZMODEM wrapper (with the
# library's receiver) joins the program's objects; end-to-end tests run
# orsine-sim on a pseudo-terminal line with senders on the other end.
target_sources(orsine_program PRIVATE ${ULVO_ROOT}/src/lib/NFC/ZModem/ZModem.cpp)
target_link_libraries(orsine_program PUBLIC zmodem)

foreach(_t install refusals)
  ulvo_test(orsine_update_${_t}_test LABEL orsine
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_${_t}_test.cpp
    LIBS nfc_reader nfc_zmodem ulvo_testsupport OpenSSL::Crypto)
  add_dependencies(orsine_update_${_t}_test orsine-sim)
  target_compile_definitions(orsine_update_${_t}_test PRIVATE
    ORSINE_SIM_BINARY="$<TARGET_FILE:orsine-sim>"
    ORSINE_SCENARIOS="${ULVO_ROOT}/sim/terminal-rig/scenarios"
    ORSINE_PACKAGE_MAKER="${ULVO_ROOT}/platform/terminal/tools/make-package")
endforeach()
