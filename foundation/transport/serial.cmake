# Serial transport and the serial port list.
nuvex_add_library(transport_serial
  SOURCES
    src/serial.cpp
    src/serial_line.cpp
    src/serial_port_list.cpp
    src/serial_sys.cpp
    src/serial_termios2.cpp
  PUBLIC_DEPS nuvex::core nuvex::runtime nuvex::log nuvex::capture nuvex::asio)
target_link_libraries(nuvex_transport INTERFACE nuvex_transport_serial)
# The kernel's termios2 (asm/termbits.h) cannot share a file with the C library's termios.h,
# which the precompiled header carries through Asio; this file starts from its own includes.
set_source_files_properties(src/serial_termios2.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)

nuvex_add_test(nuvex_transport_serial_tests
  SOURCES
    tests/serial_line_test.cpp
    tests/serial_port_list_test.cpp
    tests/serial_test.cpp
  DEPS nuvex::transport_serial
  LABELS concurrency
  # The line tests reach the internal termios helpers.
  INCLUDES ${CMAKE_CURRENT_SOURCE_DIR}/src)
