# Turns a text file into a .cpp defining one std::string_view.
#   cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DNAME=<qualified function name> -P embed_text.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")nuvex_text\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.part"
  "// Generated from ${INPUT}. Do not edit.\n#include <string_view>\n\n"
  "namespace nuvex::shell::detail {\n\n"
  "std::string_view ${NAME}() {\n  return R\"nuvex_text(${content})nuvex_text\";\n}\n\n"
  "}  // namespace nuvex::shell::detail\n")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
