// Shuffles of 2-byte elements, ranks 2 to 8.
#include "shuffle_impl.h"

namespace cpu_op {
void Shuffle2(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims,
              const std::vector<long>& perm) {
  ShuffleElements<uint16_t>(d, in, out, dims, perm);
}
}  // namespace cpu_op
