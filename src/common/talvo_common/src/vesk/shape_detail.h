// Helpers shared by the shape functions.
#pragma once

#include <cstdint>
#include <vector>

#include "vesk/shape_derive.h"

namespace zndriver {
namespace shape_detail {

// Products of dimensions are taken in 64 bits and wrap instead of overflowing;
// results keep their low 32 bits (zn::DieCast<int32_t>), as the die's 32-bit
// arithmetic gives them.
int64_t MulWrap(int64_t a, int64_t b);
// The one-entry result that signals a failed derivation: an empty shape.
std::vector<HXLayerInfo> Failed(HXSimType type);
const SimSDAdapter* AsAdapter(const ShapeReasoner* reasoner);
// The data of input layer `index` when it exists and holds at least `bytes`
// bytes (by the layer's dataSize_); null otherwise.
const void* InputData(const SimSDAdapter* adapter, size_t index, int64_t bytes);

}  // namespace shape_detail
}  // namespace zndriver
