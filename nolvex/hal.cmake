# Hardware layer of the reader library: the dispatch of the twelve
# operations, the callback implementation and the RC663 implementation.
ulvo_pic_library(nolvex_hal
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hal/Hw.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwCallbacks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwRc663.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwRc663Config.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwRc663Commands.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/hal ${CMAKE_CURRENT_LIST_DIR}/readerlib ${CMAKE_CURRENT_LIST_DIR}/devices)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_hal>")
