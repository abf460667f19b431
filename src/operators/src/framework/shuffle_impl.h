// The per-rank Eigen shuffles behind ShuffleByRank, instantiated for one
// element size per source file so that the pieces build in parallel.
#pragma once

#include <cstdint>
#include <vector>

#define EIGEN_USE_THREADS
#include <unsupported/Eigen/CXX11/Tensor>

namespace cpu_op {

// Permutes the dimensions of a dense row-major tensor with Eigen. ShuffleElements casts the
// untyped buffers to an element type of the right width and turns the runtime rank into a template
// argument, and ShuffleRank then builds the fixed-rank expression and runs it on the given device.
// The values are only moved, so types of equal width can share one instantiation.
template <typename E, int N>
void ShuffleRank(const Eigen::ThreadPoolDevice& device, const E* in, E* out, const std::vector<long>& dims,
                 const std::vector<long>& perm) {
  Eigen::DSizes<long, N> in_dims;
  Eigen::DSizes<long, N> out_dims;
  Eigen::array<int, N> order;
  for (int k = 0; k < N; ++k) {
    in_dims[k] = dims[k];
    order[k] = static_cast<int>(perm[k]);
    // Output dimension k is input dimension perm[k]: {2, 3, 4} with perm {2, 0, 1} becomes {4, 2,
    // 3}.
    out_dims[k] = dims[perm[k]];
  }
  // The maps wrap the caller's buffers without copying, and Unaligned drops any demand on their
  // address beyond that of E.
  Eigen::TensorMap<const Eigen::Tensor<E, N, Eigen::RowMajor, long>, Eigen::Unaligned> src(in, in_dims);
  Eigen::TensorMap<Eigen::Tensor<E, N, Eigen::RowMajor, long>, Eigen::Unaligned> dst(out, out_dims);
  // Elements are read from src while dst is being written, so the two buffers must not overlap.
  dst.device(device) = src.shuffle(order);
}

// dims and perm are checked by the caller: a rank from 2 to 8, perm a permutation.
template <typename E>
void ShuffleElements(const Eigen::ThreadPoolDevice& device, const void* in, void* out, const std::vector<long>& dims,
                     const std::vector<long>& perm) {
  const E* src = static_cast<const E*>(in);
  E* dst = static_cast<E*>(out);
  // Eigen fixes the rank at compile time, hence one case per rank. An unlisted rank writes nothing
  // and reports nothing.
  switch (dims.size()) {
    case 2: ShuffleRank<E, 2>(device, src, dst, dims, perm); break;
    case 3: ShuffleRank<E, 3>(device, src, dst, dims, perm); break;
    case 4: ShuffleRank<E, 4>(device, src, dst, dims, perm); break;
    case 5: ShuffleRank<E, 5>(device, src, dst, dims, perm); break;
    case 6: ShuffleRank<E, 6>(device, src, dst, dims, perm); break;
    case 7: ShuffleRank<E, 7>(device, src, dst, dims, perm); break;
    case 8: ShuffleRank<E, 8>(device, src, dst, dims, perm); break;
    default: break;
  }
}

void Shuffle1(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims,
              const std::vector<long>& perm);
void Shuffle2(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims,
              const std::vector<long>& perm);
void Shuffle4(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims,
              const std::vector<long>& perm);
void Shuffle8(const Eigen::ThreadPoolDevice& d, const void* in, void* out, const std::vector<long>& dims,
              const std::vector<long>& perm);

}  // namespace cpu_op
