// The one rank-dispatched transposition of the operator library: an Eigen
// shuffle on the compute pool, one compiled path per rank (2 to 8) and per
// element size (1, 2, 4, 8 bytes; elements are moved as bytes, never
// converted). Callers print their own message when it refuses.
#pragma once

#include <vector>

namespace Eigen {
struct ThreadPoolDevice;
}

namespace cpu_op {

constexpr int kMinShuffleRank = 2;
constexpr int kMaxShuffleRank = 8;

// out gets in's elements with the dimensions permuted: dimension i of out is
// dimension perm[i] of in (dims are in's sizes, row-major). False, with
// nothing written, when the rank is outside [2, 8], perm is not a
// permutation of 0..rank-1, or elem_size is not 1, 2, 4 or 8.
bool ShuffleByRank(const Eigen::ThreadPoolDevice& device, const void* in, void* out, long elem_size,
                   const std::vector<long>& dims, const std::vector<long>& perm);

}  // namespace cpu_op
