// The headers that nearly every file of the graph runtime includes (the
// logging templates, the format and JSON libraries), parsed once per build as
// the library's precompiled header (CMakeLists.txt beside src/) and so seen
// first by each of its files. Nothing here may depend on what a file defines
// before its includes.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/logging.h"
