// ShuffleByRank: argument checks and the dispatch by element size.
#include "cpu_op/shuffle.h"

#include "shuffle_impl.h"

namespace cpu_op {

// Checks the rank and the permutation, then hands the buffers to the shuffle for the element's
// width in bytes; a false result means nothing was written.
bool ShuffleByRank(const Eigen::ThreadPoolDevice& device, const void* in, void* out, long elem_size,
                   const std::vector<long>& dims, const std::vector<long>& perm) {
  const size_t rank = dims.size();
  if (rank < static_cast<size_t>(kMinShuffleRank) || rank > static_cast<size_t>(kMaxShuffleRank)) return false;
  if (perm.size() != rank) return false;
  bool seen[kMaxShuffleRank] = {};
  for (long p : perm) {
    // The range is tested first because p indexes seen. With as many entries as dimensions, no
    // repeats means a permutation: {0, 0, 2} fails at its second 0.
    if (p < 0 || p >= static_cast<long>(rank) || seen[p]) return false;
    seen[p] = true;
  }
  switch (elem_size) {
    case 1: Shuffle1(device, in, out, dims, perm); return true;
    case 2: Shuffle2(device, in, out, dims, perm); return true;
    case 4: Shuffle4(device, in, out, dims, perm); return true;
    case 8: Shuffle8(device, in, out, dims, perm); return true;
    default: return false;
  }
}

}  // namespace cpu_op
