# Build helpers shared by every library, test and benchmark.

# Compiler launcher, sanitizers and the standalone Asio target.
macro(nuvex_setup_toolchain)
  find_program(NUVEX_CCACHE ccache)
  if(NUVEX_CCACHE)
    set(nuvex_launcher ${NUVEX_CCACHE})
    if(NUVEX_PCH)
      # ccache reuses a file built with a precompiled header only when told to ignore the
      # header's __DATE__/__TIME__ and the definitions it cannot see inside it.
      set(nuvex_launcher ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${NUVEX_CCACHE})
    endif()
    set(CMAKE_C_COMPILER_LAUNCHER ${nuvex_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${nuvex_launcher})
  endif()

  if(NUVEX_SANITIZE)
    add_compile_options(-fsanitize=${NUVEX_SANITIZE} -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${NUVEX_SANITIZE})
    # Tests that cannot run under a sanitizer runtime (descriptor limits, memory figures) check
    # this one name; the compilers' own macros differ.
    add_compile_definitions(NUVEX_SANITIZED)
    if(NUVEX_SANITIZE MATCHES "undefined")
      add_compile_options(-fno-sanitize-recover=undefined)
    endif()
  endif()

  # lld links the two dozen test programs several times faster than the default linker.
  find_program(NUVEX_LLD NAMES ld.lld-19 ld.lld)
  if(NUVEX_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_link_options(-fuse-ld=lld)
  endif()

  if(NOT TARGET nuvex_asio)
    add_library(nuvex_asio INTERFACE)
    add_library(nuvex::asio ALIAS nuvex_asio)
    # One allocation scheme whatever the include order (mixing Asio's aligned_alloc path with
    # operator new trips AddressSanitizer's alloc-dealloc check).
    target_compile_definitions(nuvex_asio INTERFACE
      ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC
      # Asio 1.22 detects coroutine support on g++ only; clang with libstdc++ has it as well.
      ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
    target_link_libraries(nuvex_asio INTERFACE Threads::Threads)
  endif()
endmacro()

# Warnings for our own targets (never for third-party code).
function(nuvex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(NUVEX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# nuvex_add_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# Makes the static library nuvex_<name> with the alias nuvex::<name>; headers in include/.
function(nuvex_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(nuvex_${name} STATIC ${ARG_SOURCES})
  add_library(nuvex::${name} ALIAS nuvex_${name})
  target_include_directories(nuvex_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                           PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(nuvex_${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  nuvex_warnings(nuvex_${name})
  nuvex_use_pch(nuvex_${name})
endfunction()

# Every test of the tree is registered by one of the two functions below; with
# NUVEX_BUILD_TESTS off both do nothing, so such a build needs neither GTest nor the test tools.

# nuvex_add_test(<executable> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT seconds]
#                [SERIAL <GoogleTest filter>] [INCLUDES dir...] [DEFINITIONS def...]
#                [PROGRAMS target...])
# One GoogleTest executable linked with the shared test support; each test case becomes one
# CTest test. INCLUDES and DEFINITIONS are the executable's own; PROGRAMS are targets its tests
# start as child processes, built before it.
# Label a suite "concurrency" to have it run under ThreadSanitizer as well.
# SERIAL names the cases (positive patterns, "Suite.Case:Suite.Other") that run with no other
# test beside them (RUN_SERIAL): those whose input is so large that a loaded machine would
# starve them.
function(nuvex_add_test name)
  if(NOT NUVEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;SERIAL" "SOURCES;DEPS;LABELS;INCLUDES;DEFINITIONS;PROGRAMS"
                        ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} nuvex::test_support GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${ARG_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINITIONS})
  foreach(program IN LISTS ARG_PROGRAMS)
    add_dependencies(${name} ${program})
  endforeach()
  nuvex_warnings(${name})
  nuvex_use_pch(${name} TESTS)
  # gtest_discover_tests flattens a list in PROPERTIES, so the labels travel as one word:
  # "cxx" or e.g. "cxx-concurrency". `ctest -L` takes a regular expression, so both
  # `-L cxx` and `-L concurrency` select what they should.
  set(labels cxx ${ARG_LABELS})
  list(JOIN labels "-" labels)
  set(properties LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_SERIAL}"
      PROPERTIES ${properties})
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_SERIAL}"
      PROPERTIES ${properties} RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(${name}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${properties})
  endif()
  # The sanitizer builds build only what they run: every C++ suite (`--target nuvex_cxx_tests`),
  # or the concurrency suites alone (`--target nuvex_concurrency_tests`).
  set(groups nuvex_cxx_tests)
  if("concurrency" IN_LIST ARG_LABELS)
    list(APPEND groups nuvex_concurrency_tests)
  endif()
  foreach(group IN LISTS groups)
    if(NOT TARGET ${group})
      add_custom_target(${group})
    endif()
    add_dependencies(${group} ${name})
  endforeach()
endfunction()

# nuvex_add_command_test(<name> COMMAND ... [WORKING_DIRECTORY dir] [LABELS label...]
#                        [TIMEOUT seconds] [COST n] [ENVIRONMENT VAR=value...])
# A test that is a command of its own (the page's test runners, the window tests). Each runs for
# a minute or more, so CTest starts them first (COST, 1000 unless given; a C++ test case costs 0)
# instead of leaving them to run after every short test on a small machine.
function(nuvex_add_command_test name)
  if(NOT NUVEX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "WORKING_DIRECTORY;TIMEOUT;COST" "COMMAND;LABELS;ENVIRONMENT")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT DEFINED ARG_COST)
    set(ARG_COST 1000)
  endif()
  if(ARG_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} COST ${ARG_COST})
  if(ARG_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
