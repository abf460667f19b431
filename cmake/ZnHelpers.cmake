# Small helpers shared by every folder's CMakeLists.txt.

# zn_add_gtest(<name> SOURCES ... [LIBS ...])
# A GoogleTest binary whose cases ctest runs one by one, each in a fresh
# temporary working directory with its own emulator root (tests/isolate.sh);
# its main (tests/common/zn_test_main.cc) makes such a directory when the
# binary is run by hand.
function(zn_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock zn_test_main Threads::Threads)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
    BUILD_RPATH "${CMAKE_BINARY_DIR}/lib;${CMAKE_BINARY_DIR}/tests"
    CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/tests/isolate.sh")
  zn_discover_gtests(${name})
endfunction()

set(ZN_DISCOVER_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/ZnDiscoverTests.cmake)

# zn_discover_gtests(<name>)
# The ctest list of a GoogleTest binary, made when the binary is linked, by
# CMake's own discovery, into a new file renamed into place
# (ZnDiscoverTests.cmake): ctest only reads the lists, so any number of ctest
# runs in one build folder may overlap, and a reader meets the old list or the
# new one, whole. A list written when ctest starts, in place, is torn or
# doubled by a second ctest starting beside it. Each list's last line counts
# its tests; scripts/check-test-lists checks every list of the manifest
# (zn_test_lists.txt) against it before a run.
function(zn_discover_gtests name)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  get_property(executor TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR)
  add_custom_command(TARGET ${name} POST_BUILD
    BYPRODUCTS ${list_file}
    COMMAND ${CMAKE_COMMAND}
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${name}>"
      -D "TEST_EXECUTOR=${executor}"
      -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "TEST_PROPERTIES=TIMEOUT;300;LABELS;${name}"
      -D "TEST_LIST=${name}_TESTS"
      -D "TEST_DISCOVERY_TIMEOUT=60"
      -D "CTEST_FILE=${list_file}"
      -P ${ZN_DISCOVER_TESTS_SCRIPT}
    VERBATIM)
  # Written only when it changes (a configure beside a ctest run leaves it).
  file(GENERATE OUTPUT ${include_file} CONTENT
    "if(EXISTS \"${list_file}\")\n  include(\"${list_file}\")\nelse()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
  set_property(GLOBAL APPEND PROPERTY ZN_TEST_LISTS "${name}=${list_file}")
endfunction()

# The manifest of every GoogleTest binary's list, one "name=path" a line,
# written when the top folder has been read.
function(zn_write_test_lists_manifest)
  get_property(lists GLOBAL PROPERTY ZN_TEST_LISTS)
  list(JOIN lists "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/zn_test_lists.txt CONTENT "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zn_write_test_lists_manifest)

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

# zn_grpc_sources(<out_var> <proto file>)
# Generates the messages and gRPC stubs of one .proto (NAME.pb.cc/.h,
# NAME.grpc.pb.cc/.h) into ${CMAKE_CURRENT_BINARY_DIR}/gen with Debian's protoc
# and grpc_cpp_plugin, and puts the four files into <out_var>. The caller has
# found Protobuf and gRPC and adds that folder to its include path.
function(zn_grpc_sources out_var proto)
  get_filename_component(name ${proto} NAME_WE)
  get_filename_component(proto_dir ${proto} DIRECTORY)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(sources ${gen}/${name}.pb.cc ${gen}/${name}.pb.h ${gen}/${name}.grpc.pb.cc ${gen}/${name}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${sources}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND protobuf::protoc
      --proto_path=${proto_dir}
      --cpp_out=${gen}
      --grpc_out=${gen}
      --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>
      ${proto}
    DEPENDS ${proto}
    COMMENT "Generating the messages and services of ${name}.proto"
    VERBATIM)
  # Generated code is not ours to keep warning-free.
  set_source_files_properties(${sources} PROPERTIES COMPILE_OPTIONS "-w")
  set(${out_var} ${sources} PARENT_SCOPE)
endfunction()
