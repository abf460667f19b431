# The build's one version record (runtime version, commit, commit time,
# builder), for every program that prints one: the header zn_version.h in
# ${ZN_VERSION_DIR}, written at every build from git (a new commit is picked
# up without re-configuring) and rewritten only when it changes, so that
# nothing else rebuilds. A program includes it by linking zn_version.
set(ZN_RUNTIME_VERSION "4.3.1")
# The builder named in the record; never taken from the account that runs the
# build.
set(ZN_BUILDER_NAME "builder" CACHE STRING "Builder name printed in the programs' version records")
find_package(Git QUIET)
set(ZN_VERSION_DIR ${CMAKE_BINARY_DIR}/version)
add_custom_target(zn_version_record
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ZN_VERSION_DIR}
  COMMAND ${CMAKE_COMMAND} -DGIT=${GIT_EXECUTABLE} -DSRC=${PROJECT_SOURCE_DIR} -DOUT=${ZN_VERSION_DIR}/zn_version.h
    -DVERSION=${ZN_RUNTIME_VERSION} -DBUILDER=${ZN_BUILDER_NAME} -P ${CMAKE_SOURCE_DIR}/cmake/version_record.cmake
  BYPRODUCTS ${ZN_VERSION_DIR}/zn_version.h
  COMMENT "Reading the commit for the version record"
  VERBATIM)
add_library(zn_version INTERFACE)
target_include_directories(zn_version INTERFACE ${ZN_VERSION_DIR})
add_dependencies(zn_version zn_version_record)
