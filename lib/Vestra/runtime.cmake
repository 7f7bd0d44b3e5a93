# Threads, locks, signals, message-queue services and timers of the support library.
ulvo_library(vestra_runtime
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/Semaphore.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Mutex.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Thread.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Service.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/BaseMessage.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/Timer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/WorkQueue.cpp
  LIBS vestra_base Threads::Threads)

foreach(_runtime_test thread signal service timer workqueue)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/runtime_${_runtime_test}_test.cpp)
    ulvo_test(runtime_${_runtime_test}_test LABEL vestra
      SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/runtime_${_runtime_test}_test.cpp
      LIBS vestra_runtime)
  endif()
endforeach()
