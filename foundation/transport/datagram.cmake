# UDP transport: the datagram part of nuvex::transport.
# Joins the build once every library it needs is there (they are built alongside it).
set(datagram_deps nuvex::core nuvex::runtime nuvex::log nuvex::capture nuvex::asio)
set(datagram_missing "")
foreach(dep IN LISTS datagram_deps)
  if(NOT TARGET ${dep})
    list(APPEND datagram_missing ${dep})
  endif()
endforeach()

if(datagram_missing)
  message(STATUS "transport_datagram skipped until these exist: ${datagram_missing}")
else()
  nuvex_add_library(transport_datagram
    SOURCES src/datagram.cpp src/datagram_resolve.cpp
    PUBLIC_DEPS ${datagram_deps}
    PRIVATE_DEPS fmt::fmt)
  target_link_libraries(nuvex_transport INTERFACE nuvex_transport_datagram)

  nuvex_add_test(nuvex_transport_datagram_tests
    SOURCES tests/datagram_test.cpp
    DEPS nuvex::transport_datagram
    LABELS concurrency)

  # g++ 12 warns that ThreadSanitizer does not model the fence in asio's handler completion
  # (-Wtsan); with NUVEX_WERROR that warning would stop the ThreadSanitizer build.
  if(NUVEX_SANITIZE MATCHES "thread")
    target_compile_options(nuvex_transport_datagram PRIVATE -Wno-tsan)
    target_compile_options(nuvex_transport_datagram_tests PRIVATE -Wno-tsan)
  endif()
endif()
