// The headers that nearly every file of the operator library includes, parsed
// once per build as the library's precompiled header (src/operators/
// CMakeLists.txt) and so seen first by each of its files. Eigen's tensor
// module is the bulk; it is read with its thread-pool device, as the
// helpers that evaluate on the compute pools read it (a file that needs no
// pool only sees more declarations). Nothing here may depend on what a file
// defines before its includes.
#pragma once

#ifndef EIGEN_USE_THREADS
#define EIGEN_USE_THREADS
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "opregister/registry.h"
#include "opregister/tensor.h"
