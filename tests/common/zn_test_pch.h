// The GoogleTest and standard library headers that test files include,
// parsed once per build as the precompiled header of every test binary
// (zn_test_pch in tests/CMakeLists.txt) and so seen first by each test file.
// Only headers that no test's own definitions change belong here.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
