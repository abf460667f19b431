// Strided slices of 2-byte elements, ranks 1 to 7.
#include "strided_slice_impl.h"

namespace cpu_op {
void StridedSlice2(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims,
                   const std::vector<long>& extents, const StridedSliceState& state) {
  StridedSliceElements<uint16_t>(d, in, out, dims, extents, state);
}
}  // namespace cpu_op
