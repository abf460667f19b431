// Nothing: the file that makes zn_test_pch (tests/CMakeLists.txt) build its precompiled header.
