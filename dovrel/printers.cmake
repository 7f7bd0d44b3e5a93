# Printer drivers: the Custom mPlus2 family on a USB serial line.
ulvo_library(dovrel_printers
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Custom/mPlus2/Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Printers/Custom/mPlus2/Driver.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/src
  LIBS dovrel_model vestra_values vestra_io vestra_runtime)

ulvo_test(dovrel_printers_test LABEL dovrel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/mplus2_test.cpp
  LIBS dovrel_printers sim_printer)
