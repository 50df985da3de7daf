# Which compiler builds the tree.
#
# The engine is written as C++20 coroutines. g++ 12 compiles some of them wrongly: it loses
# `this` in a member coroutine at -O0, destroys temporaries inside a co_await expression twice
# and mishandles braced initialisers in coroutine bodies. clang 19 (with libstdc++) compiles
# them correctly, so it is the default; g++ older than 13 is refused.

set(NUVEX_DEFAULT_C_COMPILER clang-19)
set(NUVEX_DEFAULT_CXX_COMPILER clang++-19)

# Before project(): picks clang 19 when neither the cache nor CC/CXX names a compiler.
macro(nuvex_choose_compiler)
  if(NOT DEFINED CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
    find_program(NUVEX_CLANGXX ${NUVEX_DEFAULT_CXX_COMPILER})
    if(NUVEX_CLANGXX)
      set(CMAKE_CXX_COMPILER ${NUVEX_CLANGXX})
    endif()
  endif()
  if(NOT DEFINED CMAKE_C_COMPILER AND NOT DEFINED ENV{CC})
    find_program(NUVEX_CLANG ${NUVEX_DEFAULT_C_COMPILER})
    if(NUVEX_CLANG)
      set(CMAKE_C_COMPILER ${NUVEX_CLANG})
    endif()
  endif()
endmacro()

# After project(): stops on a compiler known to miscompile the coroutines.
function(nuvex_check_compiler)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    message(FATAL_ERROR
      "g++ ${CMAKE_CXX_COMPILER_VERSION} (${CMAKE_CXX_COMPILER}) cannot build Nuvex Debug: "
      "g++ before 13 miscompiles C++20 coroutines (a lost `this` in member coroutines, "
      "temporaries inside co_await destroyed twice), and the whole engine is coroutines.\n"
      "Build with clang 19: install the Debian packages clang-19 and libclang-rt-19-dev "
      "(scripts/setup does), then configure a fresh build folder without naming a compiler, "
      "or with -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19.")
  endif()
endfunction()
