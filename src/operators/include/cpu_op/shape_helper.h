// Broadcast plans of two shapes, scratch tensors and index helpers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "opregister/tensor.h"

namespace cpu_op {

// The shorter of a and b padded in front with 1s to the length of the longer.
std::pair<std::vector<long>, std::vector<long>> FillOneByFront(const std::vector<long>& a, const std::vector<long>& b);

// numpy's rule: aligned at the last dimension, each pair equal or one of them 1.
bool IsBroadcastCompatible(const std::vector<long>& lhs, const std::vector<long>& rhs);

// The broadcast shape of two compatible shapes (IsBroadcastCompatible).
std::vector<long> BroadcastShape(const std::vector<long>& lhs, const std::vector<long>& rhs);
// The same written into out[0, max(lhs.size(), rhs.size())), for callers
// that keep the shape in storage they already have.
void BroadcastShapeTo(const std::vector<long>& lhs, const std::vector<long>& rhs, long* out);
// Whether out is the broadcast shape of two compatible shapes (no copy made).
bool IsBroadcastShape(const std::vector<long>& lhs, const std::vector<long>& rhs, const std::vector<long>& out);

// The broadcast plan of a left and a right operand shape. Incompatible
// dimension pairs print a "shape error" line and are left out; callers that
// need a valid plan check IsBroadcastCompatible first.
class BroadcastOpShape {
 public:
  BroadcastOpShape(const std::vector<long>& lhs, const std::vector<long>& rhs);

  // Repeat counts of shape against out, one per dimension of the longer.
  static std::vector<long> fill(const std::vector<long>& shape, const std::vector<long>& out);

  // v right-aligned into N sizes, padded in front with 1s. A list longer than
  // N prints "Shape convert to eigen size fail!" and gives N zeros, which
  // cover no element.
  template <int N>
  static Eigen::DSizes<long, N> Convert(const std::vector<long>& v) {
    Eigen::DSizes<long, N> d;
    const int r = static_cast<int>(v.size());
    if (r > N) {
      std::printf("Shape convert to eigen size fail!\n");
      for (int k = 0; k < N; ++k) d[k] = 0;
      return d;
    }
    for (int k = 0; k < N - r; ++k) d[k] = 1;
    for (int j = 0; j < r; ++j) d[N - r + j] = v[j];
    return d;
  }

  std::vector<long> lhs_factors;
  std::vector<long> rhs_factors;
  std::vector<long> out_shape;
  bool need_broadcast = false;
};

}  // namespace cpu_op

// A zero-filled host buffer with a Tensor over it (device id 0), for
// intermediate results of a kernel.
class TensorHelper {
 public:
  TensorHelper(const std::vector<long>& shape, HX_DataType dtype);
  TensorHelper(const TensorHelper&) = delete;
  TensorHelper& operator=(const TensorHelper&) = delete;

  Tensor& GetTensor() { return tensor; }
  const Tensor& GetTensor() const { return tensor; }

 private:
  std::vector<uint8_t> buffer;
  Tensor tensor;
};

// Row-major element strides of shape.
std::vector<long> ComputeStrides(const std::vector<long>& shape);
long GetIndexFromPosition(const std::vector<long>& position, const std::vector<long>& shape,
                          const std::vector<long>& strides);
std::vector<long> GetPositionFromIndex(long index, const std::vector<long>& shape, const std::vector<long>& strides);
// outer: product of the sizes before axis; inner: product of those after it.
// An axis outside [0, rank) gives outer and inner 0.
void SplitShapeWithAxis(const std::vector<long>& shape, long axis, long& outer, long& inner);
// position[i] % shape[i] (sign of position[i]; a size of 0 leaves it).
std::vector<long> ModePosition(const std::vector<long>& position, const std::vector<long>& shape);
// The elements of an int16, int32 or int64 tensor as 64-bit integers.
void Tensor2Vector(const Tensor& tensor, std::vector<long>& out);
