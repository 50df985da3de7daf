# cmake -DVERSION=<x.y.z> -DPACKAGE_JSON=<path> -P check_package_version.cmake
# Fails unless the "version" of the package.json is VERSION.
file(READ "${PACKAGE_JSON}" package)
string(JSON package_version ERROR_VARIABLE json_error GET "${package}" version)
if(json_error)
  message(FATAL_ERROR "${PACKAGE_JSON}: no version (${json_error})")
endif()
if(NOT package_version STREQUAL VERSION)
  message(FATAL_ERROR "${PACKAGE_JSON} has version ${package_version}; the CMake project has "
                      "${VERSION}: set the same version in both")
endif()
message(STATUS "${PACKAGE_JSON}: version ${package_version}")
