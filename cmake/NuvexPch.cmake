# Precompiled headers: the third-party and standard headers most files include, parsed once per
# build folder instead of once per file (Asio alone is several seconds of every file that uses it).
#
# Two headers are made, each by a small target of its own that every other target reuses
# (REUSE_FROM): one for the libraries and programs, one with GoogleTest for the test suites.
# Reuse needs the same compile flags, which every target of a build folder has: the build type,
# the sanitizers and the warnings are set for the whole folder, and the hosts carry the
# definitions of Asio, fmt and GoogleTest that the users carry. Definitions a user has on top
# (its own DEFINITIONS, GTK's) are fine as long as no header below depends on them.
#
# Only headers that change with a Debian upgrade belong here, never one of this tree: a change
# to one of them rebuilds the header and everything that uses it, which is every file.

option(NUVEX_PCH "Precompile the heavy third-party headers (Asio, GoogleTest, JSON, fmt)" ON)

set(NUVEX_PCH_HEADERS
  # The standard library, as the tree uses it.
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional> <span>
  <sstream> <string> <string_view> <system_error> <thread> <utility> <variant> <vector>
  # Third-party libraries.
  <asio.hpp> <asio/experimental/as_tuple.hpp> <asio/experimental/deferred.hpp>
  <asio/experimental/parallel_group.hpp>
  <fmt/format.h> <nlohmann/json.hpp>)
set(NUVEX_PCH_TEST_HEADERS ${NUVEX_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# After find_package: makes the two hosts, nuvex_pch and nuvex_pch_tests.
function(nuvex_setup_pch)
  if(NOT NUVEX_PCH)
    return()
  endif()
  # A header precompiled without -pthread does not fit a file compiled with it, and GTK's flags
  # carry it; every file is compiled with it, so that one header fits them all.
  add_compile_options(-pthread)
  set(host_source ${CMAKE_BINARY_DIR}/nuvex_pch/host.cpp)
  file(CONFIGURE OUTPUT ${host_source} CONTENT "// Builds the precompiled header only.\n")
  set(kinds nuvex_pch)
  if(NUVEX_BUILD_TESTS)
    list(APPEND kinds nuvex_pch_tests)
  endif()
  foreach(host IN LISTS kinds)
    add_library(${host} OBJECT ${host_source})
    target_link_libraries(${host} PRIVATE nuvex::asio fmt::fmt nlohmann_json::nlohmann_json)
    nuvex_warnings(${host})
    # No time stamp in the header, so that ccache can reuse what is built with it.
    target_compile_options(${host} PRIVATE -Xclang -fno-pch-timestamp)
  endforeach()
  target_precompile_headers(nuvex_pch PRIVATE ${NUVEX_PCH_HEADERS})
  if(NUVEX_BUILD_TESTS)
    target_link_libraries(nuvex_pch_tests PRIVATE GTest::gmock)
    target_precompile_headers(nuvex_pch_tests PRIVATE ${NUVEX_PCH_TEST_HEADERS})
  endif()
endfunction()

# nuvex_use_pch(<target> [TESTS]): the target's files start from the shared precompiled header
# (with TESTS, the one with GoogleTest).
function(nuvex_use_pch target)
  if(NOT NUVEX_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "TESTS" "" "" ${ARGN})
  if(ARG_TESTS)
    target_precompile_headers(${target} REUSE_FROM nuvex_pch_tests)
  else()
    target_precompile_headers(${target} REUSE_FROM nuvex_pch)
  endif()
endfunction()
