# Serial transport and the serial port list.
set(serial_sources
  src/serial_line.cpp
  src/serial_port_list.cpp
  src/serial_termios2.cpp)
set(serial_deps nuvex::core nuvex::log nuvex::capture nuvex::asio)
set(serial_test_sources
  tests/serial_line_tests.cpp
  tests/serial_port_list_tests.cpp)
if(TARGET nuvex::runtime)
  list(APPEND serial_sources src/serial.cpp src/serial_sys.cpp)
  list(APPEND serial_deps nuvex::runtime)
  list(APPEND serial_test_sources tests/serial_tests.cpp)
endif()
nuvex_add_library(transport_serial SOURCES ${serial_sources} PUBLIC_DEPS ${serial_deps})
target_link_libraries(nuvex_transport INTERFACE nuvex_transport_serial)

nuvex_add_test(nuvex_transport_serial_tests
  SOURCES ${serial_test_sources}
  DEPS nuvex::transport_serial
  LABELS concurrency)
# The line tests reach the internal termios helpers.
target_include_directories(nuvex_transport_serial_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
