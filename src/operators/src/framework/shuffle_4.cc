// Shuffles of 4-byte elements, ranks 2 to 8.
#include "shuffle_impl.h"

namespace cpu_op {
void Shuffle4(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims,
              const std::vector<long>& perm) {
  ShuffleElements<uint32_t>(d, in, out, dims, perm);
}
}  // namespace cpu_op
