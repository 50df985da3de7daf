# The TCP transport (stream): client connect, server listener and accept, connections.
if(TARGET nuvex::core AND TARGET nuvex::runtime AND TARGET nuvex::log AND TARGET nuvex::capture)
  nuvex_add_library(transport_stream
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/src/stream.cpp
      ${CMAKE_CURRENT_LIST_DIR}/src/stream_connection.cpp
      ${CMAKE_CURRENT_LIST_DIR}/src/stream_options.cpp
    PUBLIC_DEPS nuvex::core nuvex::runtime nuvex::log nuvex::capture nuvex::asio)
  target_link_libraries(nuvex_transport INTERFACE nuvex_transport_stream)

  nuvex_add_test(nuvex_transport_stream_tests
    SOURCES
      ${CMAKE_CURRENT_LIST_DIR}/tests/stream_test_support.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/stream_open_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/stream_io_test.cpp
      ${CMAKE_CURRENT_LIST_DIR}/tests/stream_accept_test.cpp
    DEPS nuvex::transport_stream nuvex::log
    LABELS concurrency)
endif()
