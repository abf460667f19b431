// The per-rank Eigen paddings behind PadByRank, instantiated for one element
// size per source file so that the pieces build in parallel.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/Tensor>

namespace cpu_op {

// N is a compile-time rank because Eigen's tensor types need one; dims must hold N entries and
// paddings 2 * N. Each output extent is the input's plus both paddings: 5 with paddings 2 and 1
// gives 8.
template <typename E, int N>
void PadRank(const Eigen::ThreadPoolDevice& device, const E* in, E* out, const std::vector<long>& dims,
             const std::vector<long>& paddings, E value) {
  Eigen::DSizes<long, N> in_dims;
  Eigen::DSizes<long, N> out_dims;
  Eigen::array<Eigen::IndexPair<long>, N> pads;
  for (int k = 0; k < N; ++k) {
    in_dims[k] = dims[k];
    pads[k] = Eigen::IndexPair<long>(paddings[2 * k], paddings[2 * k + 1]);
    out_dims[k] = dims[k] + paddings[2 * k] + paddings[2 * k + 1];
  }
  // Both maps view the caller's buffers without copying. Unaligned keeps Eigen from assuming any
  // vector alignment of them, and RowMajor makes the last dimension the contiguous one.
  Eigen::TensorMap<const Eigen::Tensor<E, N, Eigen::RowMajor, long>, Eigen::Unaligned> src(in, in_dims);
  Eigen::TensorMap<Eigen::Tensor<E, N, Eigen::RowMajor, long>, Eigen::Unaligned> dst(out, out_dims);
  // The expression is evaluated here, on the device's threads, straight into out.
  dst.device(device) = src.pad(pads, value);
}

// dims and paddings are checked by the caller.
template <typename E>
void PadElements(const Eigen::ThreadPoolDevice& device, const void* in, void* out, const std::vector<long>& dims,
                 const std::vector<long>& paddings, const void* value) {
  const E* src = static_cast<const E*>(in);
  E* dst = static_cast<E*>(out);
  E v;
  // Copying the bytes puts no alignment demand on value and avoids reading it through a pointer of
  // another type.
  std::memcpy(&v, value, sizeof(E));
  // Turns the runtime rank into a template argument. Any other rank writes nothing and reports
  // nothing, which is why PadByRank checks the rank first.
  switch (dims.size()) {
    case 1: PadRank<E, 1>(device, src, dst, dims, paddings, v); break;
    case 2: PadRank<E, 2>(device, src, dst, dims, paddings, v); break;
    case 3: PadRank<E, 3>(device, src, dst, dims, paddings, v); break;
    case 4: PadRank<E, 4>(device, src, dst, dims, paddings, v); break;
    case 5: PadRank<E, 5>(device, src, dst, dims, paddings, v); break;
    case 6: PadRank<E, 6>(device, src, dst, dims, paddings, v); break;
    default: break;
  }
}

// A further element width needs a declaration here, a definition that calls PadElements, and a
// case in PadByRank.
#define ZN_DECLARE_PAD(NAME)                                                                              \
  void NAME(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims, \
            const std::vector<long>& paddings, const void* value);
ZN_DECLARE_PAD(Pad1)
ZN_DECLARE_PAD(Pad2)
ZN_DECLARE_PAD(Pad4)
ZN_DECLARE_PAD(Pad8)
#undef ZN_DECLARE_PAD

}  // namespace cpu_op
