# Build helpers shared by every component.
#
# Components are split into areas; each area keeps one <area>.cmake file in
# its component folder that defines its library, its tests and its programs.

set(ULVO_ROOT ${CMAKE_SOURCE_DIR})

# Include every <area>.cmake file of a component folder, in name order.
macro(ulvo_include_parts dir)
  file(GLOB _ulvo_parts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cmake)
  list(SORT _ulvo_parts)
  foreach(_part IN LISTS _ulvo_parts)
    include(${_part})
  endforeach()
endmacro()

# Add every sub-folder of dir that holds a CMakeLists.txt. With TEST_CODE
# their targets are built as test code (see ulvo_test_code below).
function(ulvo_add_subdirs dir)
  cmake_parse_arguments(S "TEST_CODE" "" "" ${ARGN})
  file(GLOB _lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_l IN LISTS _lists)
    get_filename_component(_d ${_l} DIRECTORY)
    add_subdirectory(${_d})
    if(S_TEST_CODE)
      get_property(_targets DIRECTORY ${_d} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(_t IN LISTS _targets)
        get_target_property(_type ${_t} TYPE)
        if(_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
          ulvo_test_code(${_t})
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()

# Test code (test programs, their fixtures, the test-support library and the
# tests' precompiled header) is built with less optimisation than the
# product: it spends its time waiting on peers, processes and timers, and
# optimising it costs most of the build. The product keeps its flags, and
# what the tests check stays the same. Set empty to build tests as the product.
set(ULVO_TEST_OPTIMIZE "-O0" CACHE STRING "Optimisation flags of test code (appended after the build type's)")

# ulvo_test_code(target ...): build these targets as test code.
# A shared precompiled header is only used with the flags it was built with,
# so a library sharing the product's takes the tests' counterpart.
function(ulvo_test_code)
  foreach(_t IN LISTS ARGN)
    if(ULVO_TEST_OPTIMIZE)
      target_compile_options(${_t} PRIVATE ${ULVO_TEST_OPTIMIZE})
    endif()
    # GCC collects its own garbage every few dozen megabytes; with a 1 GB heap
    # before the first collection a batch of test units compiles about 15 %
    # quicker for about 100 MB more memory per compiler run. It tunes the
    # compiler's own memory, not how the code is optimised.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${_t} PRIVATE --param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576)
    endif()
    # In a batch every unit is an included file, and GCC then warns of a test
    # deriving from a fixture in its unit's unnamed namespace as if both were
    # in a header.
    get_target_property(_unity ${_t} UNITY_BUILD)
    if(_unity)
      target_compile_options(${_t} PRIVATE -Wno-subobject-linkage)
    endif()
    get_target_property(_pch ${_t} PRECOMPILE_HEADERS_REUSE_FROM)
    if(_pch STREQUAL "ulvo_lib_pch")
      set_target_properties(${_t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ulvo_test_pch)
    endif()
  endforeach()
endfunction()

# Precompiled headers shared by all tests: the JSON library is in every
# service and GoogleTest in every test, and both are slow to parse. Built
# with the tests' flags, or the compiler could not use it for them.
add_library(ulvo_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
ulvo_test_code(ulvo_test_pch)
target_link_libraries(ulvo_test_pch PUBLIC nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
target_precompile_headers(ulvo_test_pch PUBLIC
  <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>
  <string> <vector> <map> <memory> <functional> <thread> <chrono>)

# One precompiled header shared by all libraries (built once, reused).
add_library(ulvo_lib_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(ulvo_lib_pch PUBLIC nlohmann_json::nlohmann_json)
target_precompile_headers(ulvo_lib_pch PUBLIC <nlohmann/json.hpp> <string> <vector> <map> <memory>)

# SEPARATE_UNITS, taken by the functions below: the target's units are
# compiled one by one instead of in batches (units that define file-local
# names alike cannot share a batch).
function(_ulvo_units target separate)
  if(separate)
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
endfunction()

# ulvo_library(name [SEPARATE_UNITS] SOURCES ... LIBS ... [INCLUDES dir ...])
# A static library; include roots are lib/Vestra/src and src/lib/NFC.
function(ulvo_library name)
  cmake_parse_arguments(L "SEPARATE_UNITS" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  _ulvo_units(${name} ${L_SEPARATE_UNITS})
  target_include_directories(${name} PUBLIC
    ${ULVO_ROOT}/lib/Vestra/src ${ULVO_ROOT}/src/lib/NFC ${L_INCLUDES})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(${name} REUSE_FROM ulvo_lib_pch)
endfunction()

# Test programs are linked with gold, about three times quicker than the
# default linker for them; the product keeps the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=gold" ULVO_HAVE_GOLD)

# The tests' time factor (1 to 100; ULVO_TEST_TIME_FACTOR, which the test
# support reads at run time too) stretches each test's CTest time limit as it
# stretches the deadlines within; scripts/build passes the environment's.
set(ULVO_TEST_TIME_FACTOR 1 CACHE STRING "Stretches every test's time limit (1 to 100)")
if(NOT ULVO_TEST_TIME_FACTOR MATCHES "^([0-9]+)(\\.([0-9]*))?$"
   OR ULVO_TEST_TIME_FACTOR LESS 1 OR ULVO_TEST_TIME_FACTOR GREATER 100)
  message(FATAL_ERROR "ULVO_TEST_TIME_FACTOR must be a number from 1 to 100, not '${ULVO_TEST_TIME_FACTOR}'")
endif()
# Whole seconds: a fraction of the factor rounds up.
set(_ulvo_time_factor "${CMAKE_MATCH_1}")
if("${CMAKE_MATCH_3}" MATCHES "[1-9]")
  math(EXPR _ulvo_time_factor "${_ulvo_time_factor} + 1")
endif()
# ulvo_test_timeout(var seconds): the time limit of a test, stretched.
function(ulvo_test_timeout var seconds)
  math(EXPR _scaled "${seconds} * ${_ulvo_time_factor}")
  set(${var} ${_scaled} PARENT_SCOPE)
endfunction()

# ulvo_test(name LABEL label SOURCES ... LIBS ... [NO_PCH] [SEPARATE_UNITS])
# One GoogleTest executable; its cases are registered with CTest at test time.
function(ulvo_test name)
  cmake_parse_arguments(T "NO_PCH;SEPARATE_UNITS" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  ulvo_test_timeout(T_TIMEOUT ${T_TIMEOUT})
  add_executable(${name} ${T_SOURCES})
  _ulvo_units(${name} ${T_SEPARATE_UNITS})
  if(ULVO_HAVE_GOLD)
    target_link_options(${name} PRIVATE -fuse-ld=gold)
  endif()
  ulvo_test_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ulvo_testsupport ulvo_hangreport GTest::gtest_main GTest::gmock)
  # Named frames in the stacks written when a test nears its time limit.
  # (A link option: ENABLE_EXPORTS would also define <target>_EXPORTS in
  # each unit, for nothing.)
  target_link_options(${name} PRIVATE -rdynamic)
  if(NOT T_NO_PCH)
    target_precompile_headers(${name} REUSE_FROM ulvo_test_pch)
  endif()
  # Listing the cases may take long on a busy machine or under a sanitizer
  # (the default limit is 5 s, after which CTest runs nothing at all).
  # A case of a value table keeps its index or generated name: the printed
  # value of a struct holds addresses, which would rename the case at every
  # run (and `ctest -R`/`--rerun-failed` would miss it).
  ulvo_test_timeout(_listing 60)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT ${_listing}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "ULVO_SOURCE_DIR=${ULVO_ROOT}"
               ENVIRONMENT_MODIFICATION "ULVO_TEST_TIMEOUT=set:${T_TIMEOUT}")
endfunction()

# ulvo_bench(name SOURCES ... LIBS ...): a Google Benchmark program, never run
# by CTest. The tests need none of them, so they are built on request only:
# `cmake --build build --target bench` builds them all.
add_custom_target(bench)
function(ulvo_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  add_dependencies(bench ${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark_main)
endfunction()

# Qt targets. Qt5::Core adds -fPIC to everything linking it, and GCC refuses
# the shared precompiled headers above for such units. The Qt headers cost
# most of a Qt unit's build, so a Qt target of several units precompiles them
# for itself (with its own flags and definitions, which a shared one could not
# match). Qt is looked up on first use: builds without Qt targets need no Qt.
set(ULVO_QT_PCH_HEADERS
  <QObject> <QString> <QStringList> <QByteArray> <QVariant> <QVector> <QMap> <QList>
  <QJsonObject> <QJsonArray> <QJsonDocument> <QJsonValue> <QDebug> <QTimer>
  <QFile> <QDir> <QFileInfo> <QDateTime> <QCoreApplication> <QSettings>
  <string> <vector> <map> <memory> <functional>)
macro(ulvo_find_qt)
  if(NOT TARGET Qt5::Core)
    find_package(Qt5 5.15 REQUIRED COMPONENTS Core)
  endif()
endmacro()

# True in `out` when `file` includes GLib, directly or through a header of
# its own folder: GLib's headers name members "signals", which Qt's keyword
# macro of that name, included ahead of them, would break.
function(_ulvo_includes_glib file out)
  set(_hit FALSE)
  if(NOT IS_ABSOLUTE "${file}")
    set(file "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
  endif()
  get_filename_component(_dir "${file}" DIRECTORY)
  set(_glib "#[ \t]*include[ \t]*[<\"](umockdev|glib|gio/|gobject/)")
  if(EXISTS "${file}")
    file(STRINGS "${file}" _includes REGEX "#[ \t]*include")
    foreach(_line IN LISTS _includes)
      if(_line MATCHES "${_glib}")
        set(_hit TRUE)
      elseif(_line MATCHES "include[ \t]*\"([^\"]+)\"")
        set(_local "${_dir}/${CMAKE_MATCH_1}")
        if(EXISTS "${_local}" AND NOT IS_DIRECTORY "${_local}")
          file(STRINGS "${_local}" _inner REGEX "${_glib}")
          if(_inner)
            set(_hit TRUE)
          endif()
        endif()
      endif()
    endforeach()
  endif()
  set(${out} ${_hit} PARENT_SCOPE)
endfunction()

# ulvo_qt_pch(target sources... [EXTRA headers...]): the Qt headers (and the
# extra ones) precompiled for the target when three compiler runs or more
# would use them (a batch of units is one run; "moc.cpp" stands for the
# target's moc unit). Units that include GLib go without, and are compiled on
# their own: Qt's headers must not come ahead of them.
function(ulvo_qt_pch target)
  cmake_parse_arguments(P "" "" "EXTRA" ${ARGN})
  list(FILTER P_UNPARSED_ARGUMENTS INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  set(_units 0)
  set(_runs 0)
  foreach(_src IN LISTS P_UNPARSED_ARGUMENTS)
    if(_src STREQUAL "moc.cpp")
      math(EXPR _runs "${_runs} + 1")
      continue()
    endif()
    _ulvo_includes_glib("${_src}" _glib)
    if(_glib)
      set_source_files_properties("${_src}" TARGET_DIRECTORY ${target} PROPERTIES
        SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
    else()
      math(EXPR _units "${_units} + 1")
    endif()
  endforeach()
  get_target_property(_unity ${target} UNITY_BUILD)
  get_target_property(_batch ${target} UNITY_BUILD_BATCH_SIZE)
  if(_unity AND _units GREATER 0)
    if(NOT _batch)
      set(_batch ${_units}) # 0: all units in one batch
    endif()
    math(EXPR _units "(${_units} + ${_batch} - 1) / ${_batch}")
  endif()
  math(EXPR _runs "${_runs} + ${_units}")
  if(_runs LESS 3)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${ULVO_QT_PCH_HEADERS} ${P_EXTRA})
endfunction()

# ulvo_qt_library(name [SEPARATE_UNITS] SOURCES ... LIBS ... [INCLUDES dir ...])
# A static library with moc run on its headers; include roots as ulvo_library
# plus platform/ (for "qtmqtt/Client.h" and the like).
function(ulvo_qt_library name)
  cmake_parse_arguments(L "SEPARATE_UNITS" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  ulvo_find_qt()
  add_library(${name} STATIC ${L_SOURCES})
  _ulvo_units(${name} ${L_SEPARATE_UNITS})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_include_directories(${name} PUBLIC
    ${ULVO_ROOT}/lib/Vestra/src ${ULVO_ROOT}/src/lib/NFC ${ULVO_ROOT}/platform ${L_INCLUDES})
  target_link_libraries(${name} PUBLIC Qt5::Core ${L_LIBS})
  ulvo_qt_pch(${name} ${L_SOURCES})
endfunction()

# ulvo_qt_test(name LABEL label SOURCES ... LIBS ... [TIMEOUT s] [SEPARATE_UNITS])
# As ulvo_test, with moc, the Qt tests' precompiled header, and the
# QCoreApplication the tests' event loops need.
function(ulvo_qt_test name)
  ulvo_find_qt()
  if(NOT TARGET ulvo_qt_test_app)
    add_library(ulvo_qt_test_app OBJECT ${ULVO_ROOT}/cmake/qt_test_app.cpp)
    ulvo_test_code(ulvo_qt_test_app)
    target_link_libraries(ulvo_qt_test_app PUBLIC Qt5::Core GTest::gtest)
  endif()
  ulvo_test(${name} ${ARGN} NO_PCH)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  cmake_parse_arguments(T "SEPARATE_UNITS" "" "SOURCES" ${ARGN})
  # Its moc unit counts too.
  ulvo_qt_pch(${name} ${T_SOURCES} moc.cpp EXTRA <gtest/gtest.h> <gmock/gmock.h> <thread> <chrono>)
  target_link_libraries(${name} PRIVATE ulvo_qt_test_app)
endfunction()

# ulvo_pic_library(name [SEPARATE_UNITS] SOURCES ... LIBS ... [INCLUDES dir ...])
# A static, position-independent library for the areas linked into a shared
# library. Unlike ulvo_library it adds no include root of lib/Vestra or
# src/lib/NFC (a shared library built from it links neither), and its symbols
# are hidden unless a header exports them.
function(ulvo_pic_library name)
  cmake_parse_arguments(L "SEPARATE_UNITS" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  _ulvo_units(${name} ${L_SEPARATE_UNITS})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${L_INCLUDES})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
endfunction()
