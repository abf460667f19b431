// Constant padding shared by the padding operators (Pad, CeilPad, DynPad):
// a tensor surrounded per axis by (before, after) elements of one value, on
// the compute pool, one compiled path per rank (1 to 6) and per element size
// (1, 2, 4, 8 bytes; elements and the value are moved as bytes).
#pragma once

#include <vector>

namespace Eigen {
struct ThreadPoolDevice;
}

namespace cpu_op {

constexpr int kMinPadRank = 1;
constexpr int kMaxPadRank = 6;

// out, of dims[i] + paddings[2i] + paddings[2i + 1] per axis, gets in (dims,
// row-major) with paddings[2i] copies of *value ahead of it and
// paddings[2i + 1] behind it along axis i. False, with nothing written, when
// the rank is outside [1, 6], paddings holds fewer than 2 * rank entries or a
// negative one, or elem_size is not 1, 2, 4 or 8. Returns when every output
// element is written.
bool PadByRank(const Eigen::ThreadPoolDevice& device, const void* in, void* out, long elem_size,
               const std::vector<long>& dims, const std::vector<long>& paddings, const void* value);

}  // namespace cpu_op
