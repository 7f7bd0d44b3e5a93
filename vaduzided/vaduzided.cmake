# inspector (vaduzided): system statistics, journal and syslog control and
# settings, served over MQTT.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(CURL REQUIRED)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)

set(_vdz ${CMAKE_CURRENT_LIST_DIR})
ulvo_library(vaduzided_core
  SOURCES
    ${_vdz}/src/Process.cpp
    ${_vdz}/src/Helpers.cpp
    ${_vdz}/src/Journald.cpp
    ${_vdz}/src/Syslog.cpp
    ${_vdz}/src/Stats.cpp
    ${_vdz}/src/Config.cpp
    ${_vdz}/src/ClockForm.cpp
    ${_vdz}/src/Power.cpp
    ${_vdz}/src/FtpClient.cpp
    ${_vdz}/src/FtpLogs.cpp
    ${_vdz}/src/Audio.cpp
    ${_vdz}/src/Manager.cpp
  LIBS vestra_mqtt vestra_values vestra_runtime vestra_base PkgConfig::SYSTEMD CURL::libcurl PkgConfig::ALSA
  INCLUDES ${_vdz}/src)

add_executable(vaduzided ${_vdz}/src/main.cpp)
target_link_libraries(vaduzided PRIVATE vaduzided_core)

# Preloaded into the program in tests and in scripts/run: records clock
# settings instead of making them.
add_library(vaduzided_clock_shim SHARED ${_vdz}/tests/clock_shim.c)

# Tests: the stand-ins for system tools and the private mount namespace of
# tests/support/system keep every run off the machine's journal and syslog.
ulvo_test(inspector_test LABEL inspector
  SOURCES
    ${_vdz}/tests/inspector_env.cpp
    ${_vdz}/tests/helpers_test.cpp
    ${_vdz}/tests/journal_test.cpp
    ${_vdz}/tests/stats_test.cpp
    ${_vdz}/tests/manager_test.cpp
    ${_vdz}/tests/program_test.cpp
    ${_vdz}/tests/interpose.cpp
    ${ULVO_ROOT}/lib/Vestra/tests/mqtt_probe.cpp
  LIBS vaduzided_core)
target_include_directories(inspector_test PRIVATE ${ULVO_ROOT}/lib/Vestra/tests)
target_compile_definitions(inspector_test PRIVATE STUB_DIR="${ULVO_ROOT}/tests/support/system"
  VADUZIDED_BIN="$<TARGET_FILE:vaduzided>" SOURCE_DIR="${_vdz}"
  CLOCK_SHIM="$<TARGET_FILE:vaduzided_clock_shim>")
add_dependencies(inspector_test vaduzided vaduzided_clock_shim)
