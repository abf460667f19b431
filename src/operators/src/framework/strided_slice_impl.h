// The per-rank Eigen slices behind StridedSliceByRank, instantiated for one
// element size per source file so that the pieces build in parallel.
#pragma once

#include <cstdint>
#include <vector>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/Tensor>

#include "cpu_op/strided_slice.h"

namespace cpu_op {

// extents come from StridedSliceExtents and are all above 0; the state has
// been checked against dims by it.
template <typename E, int N>
void StridedSliceRank(const Eigen::ThreadPoolDevice& device, const E* in, E* out, const std::vector<long>& dims,
                      const std::vector<long>& extents, const StridedSliceState& state) {
  Eigen::DSizes<long, N> in_dims;
  Eigen::DSizes<long, N> out_dims;
  Eigen::DSizes<long, N> begin;
  for (int k = 0; k < N; ++k) {
    in_dims[k] = dims[k];
    // The output is packed to the extents, so out must hold their product: 2 by 3 taken from a 4
    // by 5 input needs six elements.
    out_dims[k] = extents[k];
    begin[k] = state.begin[k];
  }
  // Both maps use the caller's memory in place. Row-major order makes the last dimension
  // contiguous, and Unaligned allows a buffer address with no vector alignment.
  Eigen::TensorMap<const Eigen::Tensor<E, N, Eigen::RowMajor, long>, Eigen::Unaligned> src(in, in_dims);
  Eigen::TensorMap<Eigen::Tensor<E, N, Eigen::RowMajor, long>, Eigen::Unaligned> dst(out, out_dims);
  // This branch reads only begin and the extents; end and the strides matter only to the general
  // path below.
  if (state.is_simple_slice) {
    // A unit-stride block: Eigen copies it in contiguous runs.
    dst.device(device) = src.slice(begin, out_dims);
    return;
  }
  Eigen::DSizes<long, N> end;
  Eigen::DSizes<long, N> strides;
  for (int k = 0; k < N; ++k) {
    end[k] = state.end[k];
    strides[k] = state.strides[k];
  }
  // Eigen derives the result size from begin, end and strides by itself, and it must equal
  // out_dims. That is why StridedSliceExtents clamps the bounds before counting: begin 1, end 9
  // and stride 2 on length 6 stop at 6 and give three elements.
  dst.device(device) = src.stridedSlice(begin, end, strides);
}

template <typename E>
void StridedSliceElements(const Eigen::ThreadPoolDevice& device, const void* in, void* out,
                          const std::vector<long>& dims, const std::vector<long>& extents,
                          const StridedSliceState& state) {
  // Elements are copied as unsigned integers of their width, so no value is converted, whatever
  // type the caller's data has.
  const E* src = static_cast<const E*>(in);
  E* dst = static_cast<E*>(out);
  // Picks the instantiation for the runtime rank. Other ranks fall through without writing, so the
  // range check in StridedSliceByRank has to come first.
  switch (dims.size()) {
    case 1: StridedSliceRank<E, 1>(device, src, dst, dims, extents, state); break;
    case 2: StridedSliceRank<E, 2>(device, src, dst, dims, extents, state); break;
    case 3: StridedSliceRank<E, 3>(device, src, dst, dims, extents, state); break;
    case 4: StridedSliceRank<E, 4>(device, src, dst, dims, extents, state); break;
    case 5: StridedSliceRank<E, 5>(device, src, dst, dims, extents, state); break;
    case 6: StridedSliceRank<E, 6>(device, src, dst, dims, extents, state); break;
    case 7: StridedSliceRank<E, 7>(device, src, dst, dims, extents, state); break;
    default: break;
  }
}

// The macro ends with its own semicolon, so its uses carry none.
#define ZN_DECLARE_STRIDED_SLICE(NAME)                                                                  \
  void NAME(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims, \
            const std::vector<long>& extents, const StridedSliceState& state);
// One signature for all four widths lets StridedSliceByRank choose by element size alone.
ZN_DECLARE_STRIDED_SLICE(StridedSlice1)
ZN_DECLARE_STRIDED_SLICE(StridedSlice2)
ZN_DECLARE_STRIDED_SLICE(StridedSlice4)
ZN_DECLARE_STRIDED_SLICE(StridedSlice8)
#undef ZN_DECLARE_STRIDED_SLICE

}  // namespace cpu_op
