# Serial and TCP channels.
ulvo_library(vestra_io
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/src/SerialPort.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/TCPSocket.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/TCPClient.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/LineAssembler.cpp
    ${CMAKE_CURRENT_LIST_DIR}/src/TCPServer.cpp)

ulvo_test(io_serialport_test LABEL vestra
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/io_serialport_test.cpp
  LIBS vestra_io)

ulvo_test(io_tcp_test LABEL vestra
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/io_tcp_test.cpp
  LIBS vestra_io)
