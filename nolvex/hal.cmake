# Hardware layer of the reader library: the dispatch of the twelve
# operations and the callback implementation.
ulvo_pic_library(nolvex_hal
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/hal/Hw.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hal/HwCallbacks.cpp
  INCLUDES ${CMAKE_CURRENT_LIST_DIR}/hal ${CMAKE_CURRENT_LIST_DIR}/readerlib)
target_link_libraries(nolvex PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,nolvex_hal>")
