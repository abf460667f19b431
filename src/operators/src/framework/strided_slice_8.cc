// Strided slices of 8-byte elements, ranks 1 to 7.
#include "strided_slice_impl.h"

namespace cpu_op {
void StridedSlice8(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims,
                   const std::vector<long>& extents, const StridedSliceState& state) {
  StridedSliceElements<uint64_t>(d, in, out, dims, extents, state);
}
}  // namespace cpu_op
