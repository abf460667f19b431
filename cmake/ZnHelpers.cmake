# Small helpers shared by every folder's CMakeLists.txt.
include(GoogleTest)

# zn_add_gtest(<name> SOURCES ... [LIBS ...])
# A GoogleTest binary whose cases ctest runs one by one, each in a fresh
# temporary working directory with its own emulator root (tests/isolate.sh).
function(zn_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_RPATH "${CMAKE_BINARY_DIR}/lib;${CMAKE_BINARY_DIR}/tests"
    CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/tests/isolate.sh")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()

# Sanitized builds run the numpy comparisons several times slower.
if(ZN_SANITIZE)
  set(ZN_PYTEST_TIMEOUT 3600)
else()
  set(ZN_PYTEST_TIMEOUT 900)
endif()

# zn_add_pytest(<name> <test path>)
# A pytest run under the Debian interpreter, in its own temporary directory.
function(zn_add_pytest name path)
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/isolate.sh ${ZN_PYTHON} -m pytest -q -p no:cacheprovider ${path})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "ZN_BUILD_DIR=${CMAKE_BINARY_DIR};ZN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    TIMEOUT ${ZN_PYTEST_TIMEOUT} LABELS pytest)
endfunction()

# Adds every subfolder of the current source folder that has a CMakeLists.txt,
# in name order (folders that hold one deliverable or test area each).
function(zn_add_subfolders)
  file(GLOB dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT dirs)
  foreach(d IN LISTS dirs)
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()
