# Small helpers shared by every folder's CMakeLists.txt.

# zn_add_gtest(<name> SOURCES ... [LIBS ...])
# A GoogleTest binary whose cases ctest runs one by one, each in a fresh
# temporary working directory with its own emulator root (tests/isolate.sh);
# its main (tests/common/zn_test_main.cc) makes such a directory when the
# binary is run by hand.
function(zn_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock zn_test_main zn_test_support
                        Threads::Threads)
  # Every test file starts from the one precompiled GoogleTest and standard
  # library header of tests/common (zn_test_pch): parsing them was about a
  # third of a test file's compile time. A precompiled header serves only
  # compiles with its flags, so every test is compiled with -pthread, as it
  # is linked (some were already, through their libraries).
  target_compile_options(${name} PRIVATE -pthread)
  if(TARGET zn_test_pch)
    # C files (the checks that C headers are C) have no precompiled header:
    # a test binary with one is compiled without it.
    set(c_sources ${ARG_SOURCES})
    list(FILTER c_sources INCLUDE REGEX "\\.c$")
    if(NOT c_sources)
      target_precompile_headers(${name} REUSE_FROM zn_test_pch)
      zn_pch_launcher(${name})
    endif()
  endif()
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

# Precompiled headers. Parsing the headers that nearly every file of a
# library includes (Eigen's tensor module, GoogleTest, the JSON library, the
# logging templates) was a third to a half of those files' compile time; a
# precompiled header parses them once per target (or once for all the tests),
# and the file is compiled as before (same flags, same warnings; GCC's
# -Winvalid-pch, which CMake adds, names a header it cannot use). Configure
# with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to build without them, which
# checks that every file includes what it uses.
#
# zn_precompile_headers(<target> <header>...): <target>'s own precompiled header.
function(zn_precompile_headers target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  zn_pch_launcher(${target})
endfunction()

# zn_library_pch(<target> [JSON] [LOGGING]): a library's precompiled header
# made of the header sets its files share: the standard library headers that
# nearly every file includes; JSON, the JSON library; LOGGING, the runtime's
# logging front end (only for targets that link the logger, whose definitions
# select the compiled logging and format libraries). clang reads from a
# precompiled header only what a file uses, so every set pays there (the fuzz
# build). GCC loads the whole header into every file, which costs about what
# parsing the JSON and logging headers costs: GCC builds get the standard
# library set alone, which still pays for a library of many files.
set(ZN_PCH_STD <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <functional> <map>
    <memory> <mutex> <set> <sstream> <string> <thread> <unordered_map> <utility> <vector>)
function(zn_library_pch target)
  cmake_parse_arguments(ARG "JSON;LOGGING" "" "" ${ARGN})
  set(headers ${ZN_PCH_STD})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    if(ARG_JSON)
      list(APPEND headers <nlohmann/json.hpp>)
    endif()
    if(ARG_LOGGING)
      list(APPEND headers [["common/logging.h"]])
    endif()
  endif()
  zn_precompile_headers(${target} ${headers})
endfunction()

# zn_unity_group(<target> <file>...): the files are compiled as one (CMake's
# unity build in its group mode), so that the headers' inline code and the
# templates the files share are compiled once for the group instead of once
# per file. Each call makes one group; a file of the target in no group (a new
# one too) is compiled on its own. scripts/unity-groups makes the groups: in
# each, no file declares a name (at file scope or in an unnamed namespace)
# that another file of the group names, and a file that defines a macro (or a
# class holding a type of an unnamed namespace) stays alone, so that no file's
# helper can take another file's calls or hide a name that another file finds
# elsewhere; a file that opens names outside any function or class (a
# using-directive, a using-declaration, a namespace alias) comes last in its
# group, since what it opens stays in force in the files after it. CMake joins
# a group's files in the order the target lists them, which must be the order
# of the call (checked here). Run it again when a file is added or its
# helpers change. -DZN_UNITY_BUILD=OFF compiles every file on its own.
function(zn_unity_group target)
  get_target_property(sources ${target} SOURCES)
  set(listed)
  foreach(source IN LISTS sources)
    get_filename_component(source "${source}" ABSOLUTE)
    list(APPEND listed "${source}")
  endforeach()
  set(last -1)
  foreach(file IN LISTS ARGN)
    get_filename_component(path "${file}" ABSOLUTE)
    list(FIND listed "${path}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "zn_unity_group(${target}): ${file} is none of the target's sources")
    elseif(NOT at GREATER last)
      message(FATAL_ERROR "zn_unity_group(${target}): ${file} comes before the file named ahead of it in the "
        "target's sources, where CMake takes the group's order from (scripts/unity-groups)")
    endif()
    set(last ${at})
  endforeach()
  if(NOT ZN_UNITY_BUILD)
    return()
  endif()
  get_property(count TARGET ${target} PROPERTY ZN_UNITY_GROUPS)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP ZN_UNITY_GROUPS ${count})
  set_source_files_properties(${ARGN} PROPERTIES UNITY_GROUP ${target}_${count})
endfunction()

# ccache caches a compile that uses a precompiled header only when it is told
# to ignore what it cannot see through one (a macro that a file defines before
# it, __DATE__ and __TIME__); without that it compiles every such file anew.
# Only the targets with precompiled headers get the setting (none of them uses
# __DATE__ or __TIME__), added to what the user's configuration already says;
# clang also needs the header without a timestamp.
if(CCACHE_PROGRAM)
  execute_process(COMMAND ${CCACHE_PROGRAM} -k sloppiness OUTPUT_VARIABLE ZN_PCH_SLOPPINESS
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REPLACE " " "" ZN_PCH_SLOPPINESS "${ZN_PCH_SLOPPINESS}")
  string(REGEX REPLACE "^,+|,+$" "" ZN_PCH_SLOPPINESS "${ZN_PCH_SLOPPINESS},pch_defines,time_macros")
endif()
function(zn_pch_launcher target)
  if(CCACHE_PROGRAM AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    set_property(TARGET ${target} PROPERTY CXX_COMPILER_LAUNCHER
      env ${ZN_CCACHE_ENV} CCACHE_SLOPPINESS=${ZN_PCH_SLOPPINESS} ${CCACHE_PROGRAM})
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
    endif()
  endif()
endfunction()
