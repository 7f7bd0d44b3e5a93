# inspector (vaduzided): system statistics, journal and syslog control and
# settings, served over MQTT.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
find_package(CLI11 REQUIRED)

set(_vdz ${CMAKE_CURRENT_LIST_DIR})
ulvo_library(vaduzided_core
  SOURCES
    ${_vdz}/src/Process.cpp
    ${_vdz}/src/Helpers.cpp
    ${_vdz}/src/Journald.cpp
    ${_vdz}/src/Syslog.cpp
    ${_vdz}/src/Stats.cpp
    ${_vdz}/src/Config.cpp
    ${_vdz}/src/Manager.cpp
  LIBS vestra_mqtt vestra_values vestra_runtime vestra_base PkgConfig::SYSTEMD
  INCLUDES ${_vdz}/src)

add_executable(vaduzided ${_vdz}/src/main.cpp)
target_link_libraries(vaduzided PRIVATE vaduzided_core CLI11::CLI11)

# Stand-ins for the system tools and the private mount namespace in which the
# program runs in tests and in scripts/run.
set(VADUZIDED_SANDBOX ${ULVO_ROOT}/tests/support/system/sandbox)

ulvo_test(inspector_unit_test LABEL inspector
  SOURCES
    ${_vdz}/tests/inspector_env.cpp
    ${_vdz}/tests/helpers_test.cpp
    ${_vdz}/tests/journal_test.cpp
    ${_vdz}/tests/stats_test.cpp
    ${_vdz}/tests/config_test.cpp
  LIBS vaduzided_core)
target_compile_definitions(inspector_unit_test PRIVATE STUB_DIR="${ULVO_ROOT}/tests/support/system")
