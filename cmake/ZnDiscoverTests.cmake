# Run when a GoogleTest binary is linked (zn_discover_gtests): CMake's own
# discovery lists its tests into a new file beside the list, which is then
# counted and renamed into place, so that ctest, which only reads the list,
# sees the old one or the new one whole. The last line says how many tests
# the list holds: a list cut short or garbled afterwards no longer matches it
# (scripts/check-test-lists).
# Variables: those CMake's discovery script takes (TEST_EXECUTABLE,
# TEST_EXECUTOR, TEST_WORKING_DIR, TEST_PROPERTIES, TEST_LIST,
# TEST_DISCOVERY_TIMEOUT) and CTEST_FILE, the list's place.
cmake_minimum_required(VERSION 3.25)

set(zn_list_file "${CTEST_FILE}")
# A name of its own for each run, so that two builds never share one.
string(RANDOM LENGTH 16 zn_tag)
set(CTEST_FILE "${zn_list_file}.new-${zn_tag}")
# In script mode, CMake's discovery script runs on the variables set here, as
# its own link-time discovery runs it with -P.
include("${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake")

# Counted in the text: a test's name may hold a semicolon, which would split a
# list of lines.
file(READ "${CTEST_FILE}" zn_text)
string(REGEX MATCHALL "\nadd_test\\(" zn_added "\n${zn_text}")
list(LENGTH zn_added zn_count)
file(APPEND "${CTEST_FILE}" "# zn-test-list-end ${zn_count} tests\n")
file(RENAME "${CTEST_FILE}" "${zn_list_file}")
