# The TCP transport (stream): client connect, server listener and accept, connections.
nuvex_add_library(transport_stream
  SOURCES
    src/stream.cpp
    src/stream_connection.cpp
    src/stream_options.cpp
  PUBLIC_DEPS nuvex::core nuvex::runtime nuvex::log nuvex::capture nuvex::asio
  PRIVATE_DEPS nuvex::transport_ip fmt::fmt)
target_link_libraries(nuvex_transport INTERFACE nuvex_transport_stream)

nuvex_add_test(nuvex_transport_stream_tests
  SOURCES
    tests/stream_test_support.cpp
    tests/stream_open_test.cpp
    tests/stream_io_test.cpp
    tests/stream_accept_test.cpp
  DEPS nuvex::transport_stream nuvex::log
  LABELS concurrency)
