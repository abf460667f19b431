// Constant paddings of 2-byte elements, ranks 1 to 6.
#include "pad_impl.h"

namespace cpu_op {
void Pad2(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims,
          const std::vector<long>& paddings, const void* value) {
  PadElements<uint16_t>(d, in, out, dims, paddings, value);
}
}  // namespace cpu_op
