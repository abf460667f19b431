# zn_test_support: JSON text parsing and regular expressions for the tests
# and for the programs that share their fixtures (benchmarks, the fuzz seed
# writer), compiled once: instantiated in each test file they cost seconds of
# its compile time. Included by each build part that needs it (the benchmark
# and fuzz builds may have no tests); the first inclusion defines it.
if(NOT TARGET zn_test_support)
  find_package(nlohmann_json REQUIRED)
  add_library(zn_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/json_text.cc ${CMAKE_CURRENT_LIST_DIR}/regex_text.cc)
  target_include_directories(zn_test_support PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
  target_link_libraries(zn_test_support PUBLIC nlohmann_json::nlohmann_json)
  if(ZN_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports std::regex internals as maybe-uninitialized under the
    # sanitizers (a false positive inside libstdc++'s <regex>).
    target_compile_options(zn_test_support PRIVATE -Wno-maybe-uninitialized)
  endif()
endif()
