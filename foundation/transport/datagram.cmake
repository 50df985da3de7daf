# UDP transport: the datagram part of nuvex::transport.
nuvex_add_library(transport_datagram
  SOURCES src/datagram.cpp src/datagram_resolve.cpp
  PUBLIC_DEPS nuvex::core nuvex::runtime nuvex::log nuvex::capture nuvex::asio
  PRIVATE_DEPS nuvex::transport_ip fmt::fmt)
target_link_libraries(nuvex_transport INTERFACE nuvex_transport_datagram)

nuvex_add_test(nuvex_transport_datagram_tests
  SOURCES tests/datagram_test.cpp
  DEPS nuvex::transport_datagram
  LABELS concurrency)
