# The run command's orsine service as a test: scripts/run --no-build --demo
# orsine on this build tree (orsine-sim and nfc-client built), over the
# pseudo-terminal and over loopback TCP, and its refusals before anything
# starts, and Rivane's demonstration with Orsine as its terminal.
ulvo_test_timeout(_limit 300)
foreach(_case pty tcp bad-scenario taken-port rivane)
  add_test(NAME orsine_run_${_case}
    COMMAND ${ULVO_ROOT}/orsine/tests/run_demo.sh ${_case})
  set_tests_properties(orsine_run_${_case} PROPERTIES
    LABELS orsine TIMEOUT ${_limit}
    ENVIRONMENT "BUILD_DIR=${CMAKE_BINARY_DIR}")
endforeach()
