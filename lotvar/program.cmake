# The lotvar program: the engine wiring the two halves (stand-ins until the
# halves land) to their connections, and the signal handling of main.
set(_lotvar ${CMAKE_CURRENT_LIST_DIR})

ulvo_qt_library(lotvar_engine
  SOURCES
    ${_lotvar}/Engine.h ${_lotvar}/Engine.cpp
    ${_lotvar}/UnixSignals.h ${_lotvar}/UnixSignals.cpp
    ${_lotvar}/standin/HalfLog.h ${_lotvar}/standin/HalfLog.cpp
    ${_lotvar}/standin/Lotvar.h ${_lotvar}/standin/Lotvar.cpp
    ${_lotvar}/standin/LocationManager.h ${_lotvar}/standin/LocationManager.cpp
  LIBS lotvar_frame)

add_executable(lotvar ${_lotvar}/main.cpp)
target_link_libraries(lotvar PRIVATE lotvar_engine)
