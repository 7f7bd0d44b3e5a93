# Text and code-page helpers: a library of their own (ICU only) so that the
# screen manager can link the same source without the rest of the printer
# service. Include as "helpers/Helpers.h".
find_package(ICU REQUIRED COMPONENTS uc)

add_library(dovrel_codepage STATIC ${CMAKE_CURRENT_LIST_DIR}/helpers/Helpers.cpp)
target_include_directories(dovrel_codepage PUBLIC ${ULVO_ROOT}/dovrel)
target_link_libraries(dovrel_codepage PUBLIC ICU::uc)

ulvo_test(dovrel_codepage_test LABEL dovrel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/codepage_test.cpp
  LIBS dovrel_codepage)
