# c-ares, as gRPC's package configuration asks for it (find_package(c-ares)).
# gRPC ships a find module that first tries a c-ares package configuration,
# which Debian's libc-ares-dev does not have, and says "Could NOT find c-ares"
# before its own search finds the library. This module, first on
# CMAKE_MODULE_PATH, makes only that search: a c-ares that is really missing
# is still reported (and gRPC's targets then fail to link).
include(FindPackageHandleStandardArgs)

find_path(c-ares_INCLUDE_DIR NAMES ares.h)
find_library(c-ares_LIBRARY NAMES cares)
if(c-ares_INCLUDE_DIR AND EXISTS "${c-ares_INCLUDE_DIR}/ares_version.h")
  file(STRINGS "${c-ares_INCLUDE_DIR}/ares_version.h" _zn_cares_version REGEX "^#define ARES_VERSION_STR \"[^\"]*\"")
  if(_zn_cares_version MATCHES "\"([^\"]*)\"")
    set(c-ares_VERSION "${CMAKE_MATCH_1}")
  endif()
endif()

find_package_handle_standard_args(c-ares
  REQUIRED_VARS c-ares_LIBRARY c-ares_INCLUDE_DIR
  VERSION_VAR c-ares_VERSION)

if(c-ares_FOUND AND NOT TARGET c-ares::cares)
  add_library(c-ares::cares UNKNOWN IMPORTED)
  set_target_properties(c-ares::cares PROPERTIES
    IMPORTED_LOCATION "${c-ares_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${c-ares_INCLUDE_DIR}")
endif()
