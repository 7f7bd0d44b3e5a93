# Fuzz targets: one small program per parser of outside input, each defining
# LLVMFuzzerTestOneInput over the product's own code.
#
# In the default build each target is linked with Replay.cpp, a plain driver
# that feeds it its seed corpus (corpus/<name>/) and every past finding
# (regressions/<name>/); CTest runs these under the "fuzz" label, each under
# valgrind's memcheck, so that a leak (definitely lost) or a read or write
# past a block fails the replay as a crash does. A target with no past
# finding says so (NO_REGRESSIONS): every folder named must hold inputs.
# With -DULVO_FUZZ=ON (clang only, see scripts/fuzz) the targets are linked
# with libFuzzer instead and everything is built with coverage instrumentation.
option(ULVO_FUZZ "Build the fuzz targets for libFuzzer (clang)" OFF)
set(ULVO_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

# scripts/fuzz builds everything, the product's libraries included, with
# -fsanitize=fuzzer-no-link so that it all reports its coverage to the
# engine; only the targets take the engine's main.
if(ULVO_FUZZ AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ULVO_FUZZ needs clang (scripts/fuzz sets it up)")
endif()

add_custom_target(fuzz)

# The replay's checker. Without valgrind the replays still run, and one test
# fails to say that they ran unchecked. A build with sanitizers of its own
# (ULVO_SANITIZE) is checked by them instead.
set(ULVO_FUZZ_CHECKER)
if(NOT ULVO_FUZZ AND NOT ULVO_SANITIZE)
  find_program(ULVO_VALGRIND valgrind)
  if(ULVO_VALGRIND)
    set(ULVO_FUZZ_CHECKER ${ULVO_VALGRIND} --tool=memcheck --quiet --leak-check=full
      --errors-for-leak-kinds=definite --show-leak-kinds=definite --error-exitcode=99)
  else()
    add_test(NAME fuzz.checker COMMAND sh -c "echo 'valgrind is missing (scripts/setup installs it): the fuzz replays ran without a leak or address checker' >&2; exit 1")
    set_tests_properties(fuzz.checker PROPERTIES LABELS fuzz)
  endif()
endif()

# ulvo_fuzz(name SOURCES ... LIBS ... [NO_REGRESSIONS] [QT]): the program
# fuzz_<name>, built by the target <name>_fuzz (named for its component first,
# as the link checks of some components ask).
function(ulvo_fuzz name)
  cmake_parse_arguments(F "NO_REGRESSIONS;QT" "" "SOURCES;LIBS" ${ARGN})
  set(_target ${name}_fuzz)
  add_executable(${_target} ${F_SOURCES} ${ULVO_FUZZ_DIR}/FuzzInput.cpp)
  set_target_properties(${_target} PROPERTIES OUTPUT_NAME fuzz_${name})
  add_dependencies(fuzz ${_target})
  target_include_directories(${_target} PRIVATE ${ULVO_FUZZ_DIR})
  target_link_libraries(${_target} PRIVATE ${F_LIBS})
  # The targets read JSON like the libraries they drive, and are built with
  # the same flags: the libraries' precompiled header serves them too. Not
  # the Qt ones (QT), which Qt builds position-independent.
  if(NOT F_QT)
    target_link_libraries(${_target} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${_target} REUSE_FROM ulvo_lib_pch)
  endif()
  if(ULVO_FUZZ)
    target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
    return()
  endif()
  target_sources(${_target} PRIVATE ${ULVO_FUZZ_DIR}/Replay.cpp)
  # The replay spends its time in the product's code, which keeps its flags;
  # the driver itself is test code.
  set_source_files_properties(${ULVO_FUZZ_DIR}/Replay.cpp TARGET_DIRECTORY ${_target}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  if(ULVO_HAVE_GOLD)
    target_link_options(${_target} PRIVATE -fuse-ld=gold)
  endif()
  set(_inputs ${ULVO_FUZZ_DIR}/corpus/${name})
  if(NOT F_NO_REGRESSIONS)
    list(APPEND _inputs ${ULVO_FUZZ_DIR}/regressions/${name})
  endif()
  add_test(NAME fuzz.${name} COMMAND ${ULVO_FUZZ_CHECKER} $<TARGET_FILE:${_target}> ${_inputs})
  ulvo_test_timeout(_limit 300)
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT ${_limit})
endfunction()


set(_t ${CMAKE_CURRENT_LIST_DIR}/targets)
# Broker payloads and settings.
ulvo_fuzz(mqtt_payload SOURCES ${_t}/mqtt_payload.cpp LIBS vestra_values)
ulvo_fuzz(settings_dovrel SOURCES ${_t}/settings_dovrel.cpp LIBS dovrel_api)
ulvo_fuzz(settings_savren SOURCES ${_t}/settings_savren.cpp LIBS savren_core)
ulvo_fuzz(settings_rivane SOURCES ${_t}/settings_rivane.cpp LIBS rivane_service)
ulvo_fuzz(settings_tenvik SOURCES ${_t}/settings_tenvik.cpp LIBS tenvik_service)
ulvo_fuzz(settings_inspector SOURCES ${_t}/settings_inspector.cpp LIBS vaduzided_core)
# Settings files as the services read them at start (Orsine's name comes
# first: only its own targets may link its library).
ulvo_fuzz(rivane_settings_file SOURCES ${_t}/rivane_settings_file.cpp LIBS rivane_service NO_REGRESSIONS)
ulvo_fuzz(tenvik_settings_file SOURCES ${_t}/tenvik_settings_file.cpp LIBS tenvik_service NO_REGRESSIONS)
ulvo_fuzz(orsine_settings_file SOURCES ${_t}/orsine_settings_file.cpp ${ULVO_ROOT}/orsine/program/Config.cpp
  LIBS orsine_lib NO_REGRESSIONS)
target_include_directories(orsine_settings_file_fuzz PRIVATE ${ULVO_ROOT}/orsine/program)
# Card data.
ulvo_fuzz(card_record SOURCES ${_t}/card_record.cpp LIBS rivane_core)
ulvo_fuzz(calypso SOURCES ${_t}/calypso.cpp LIBS halvik_card)
ulvo_fuzz(orsine_atr SOURCES ${_t}/orsine_atr.cpp LIBS orsine_lib)
# Rivane's interfaces.
ulvo_fuzz(rivane_payload SOURCES ${_t}/rivane_payload.cpp LIBS rivane_service)
ulvo_fuzz(rivane_tcp SOURCES ${_t}/rivane_tcp.cpp LIBS rivane_service NO_REGRESSIONS)
ulvo_fuzz(rivane_list SOURCES ${_t}/rivane_list.cpp LIBS rivane_service sim_cards sim_desfire NO_REGRESSIONS)
# Line protocols and links.
ulvo_fuzz(dovrel_payload SOURCES ${_t}/dovrel_payload.cpp LIBS dovrel_model)
ulvo_fuzz(dovrel_tcp SOURCES ${_t}/dovrel_tcp.cpp LIBS dovrel_api ulvo_testsupport)
target_include_directories(dovrel_tcp_fuzz PRIVATE ${ULVO_ROOT}/dovrel/tests)
ulvo_fuzz(hdlc SOURCES ${_t}/hdlc.cpp LIBS vestra_lpc_c)
ulvo_fuzz(z2151 SOURCES ${_t}/z2151.cpp LIBS nfc_z2151 NO_REGRESSIONS)
ulvo_fuzz(zmodem SOURCES ${_t}/zmodem.cpp LIBS zmodem NO_REGRESSIONS)
# Location.
ulvo_fuzz(nmea SOURCES ${_t}/nmea.cpp LIBS lotvar_gps QT)
ulvo_fuzz(at SOURCES ${_t}/at.cpp LIBS lotvar_at NO_REGRESSIONS QT)
# Debian's libkml is built without the type information UBSan's vptr check
# asks for, so the route code that uses it goes without that one check.
if(ULVO_FUZZ)
  target_compile_options(lotvar_route PRIVATE -fno-sanitize=vptr)
endif()
ulvo_fuzz(route SOURCES ${_t}/route.cpp ${ULVO_FUZZ_DIR}/FuzzLotvar.cpp LIBS lotvar_route lotvar_frame QT)
ulvo_fuzz(settings_lotvar SOURCES ${_t}/settings_lotvar.cpp ${ULVO_FUZZ_DIR}/FuzzLotvar.cpp LIBS lotvar_frame QT)
ulvo_fuzz(settings_ostrel SOURCES ${_t}/settings_ostrel.cpp LIBS ostrel_core QT)
ulvo_fuzz(tenvik_tcp SOURCES ${_t}/tenvik_tcp.cpp LIBS tenvik_service sim_lpc ulvo_testsupport)
ulvo_fuzz(tenvik_board SOURCES ${_t}/tenvik_board.cpp LIBS tenvik_service sim_lpc ulvo_testsupport NO_REGRESSIONS)

# A folder that is not there (a misspelt target name) fails a replay rather
# than replaying nothing.
if(NOT ULVO_FUZZ)
  add_test(NAME fuzz.replay_refuses_a_missing_folder
    COMMAND hdlc_fuzz ${ULVO_FUZZ_DIR}/corpus/hdlc ${ULVO_FUZZ_DIR}/regressions/no-such-target)
  ulvo_test_timeout(_limit 60)
  set_tests_properties(fuzz.replay_refuses_a_missing_folder PROPERTIES
    LABELS fuzz TIMEOUT ${_limit} PASS_REGULAR_EXPRESSION "replay: no input in [^\n]*no-such-target")
endif()
