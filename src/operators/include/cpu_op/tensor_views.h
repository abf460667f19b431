// Typed Eigen views over the memory of a Tensor handle. A view copies and
// owns nothing. Every view checks the tensor first; a failed check prints its
// line and gives a view over no memory (null data, no elements), so nothing
// can be read or written through it: test ViewOk() before use.
#pragma once

#include <cstdio>
#include <unsupported/Eigen/CXX11/Tensor>

#include "opregister/tensor.h"

// Operator tensors come from pools and caller memory with no alignment
// promise, so the maps are unaligned.
template <typename T, int NDIMS = 1, typename IndexType = long>
struct TTypes {
  using Tensor = Eigen::TensorMap<Eigen::Tensor<T, NDIMS, Eigen::RowMajor, IndexType>, Eigen::Unaligned>;
  using Flat = Eigen::TensorMap<Eigen::Tensor<T, 1, Eigen::RowMajor, IndexType>, Eigen::Unaligned>;
  using Scalar = Eigen::TensorMap<Eigen::TensorFixedSize<T, Eigen::Sizes<>, Eigen::RowMajor, IndexType>, Eigen::Unaligned>;
};

namespace cpu_op {
// The tensor holds elements of sizeof(T) bytes behind a data pointer.
template <typename T>
bool ViewElementCheck(const ::Tensor& t) {
  const long bytes = t.Bytes();
  const long size = t.Size();
  const unsigned long q = size == 0 ? 0UL : static_cast<unsigned long>(bytes) / static_cast<unsigned long>(size);
  if (q != sizeof(T)) {
    std::printf("type checking fail. bytes = %ld, size = %ld, sizeof(T) = %ld!\n", bytes, size,
                static_cast<long>(sizeof(T)));
    return false;
  }
  return t.VirPtr() != nullptr;
}
}  // namespace cpu_op

template <typename View>
bool ViewOk(const View& v) {
  return v.data() != nullptr;
}

template <typename T>
typename TTypes<T>::Flat flat(::Tensor t) {
  if (!cpu_op::ViewElementCheck<T>(t)) return typename TTypes<T>::Flat(nullptr, 0L);
  return typename TTypes<T>::Flat(static_cast<T*>(t.VirPtr()), t.Size());
}

template <typename T>
typename TTypes<T>::Scalar scalar(::Tensor t) {
  bool ok = true;
  if (t.Size() != 1) {
    std::printf("checking fail. %ld == 1!\n", t.Size());
    ok = false;
  }
  if (!cpu_op::ViewElementCheck<T>(t)) ok = false;
  return typename TTypes<T>::Scalar(ok ? static_cast<T*>(t.VirPtr()) : nullptr);
}

// The shape right-aligned into N dimensions (padded in front with 1s). A
// shape of more than N dimensions is refused.
template <typename T, int N>
typename TTypes<T, N>::Tensor shaped(::Tensor t) {
  Eigen::DSizes<long, N> dims;
  for (int k = 0; k < N; ++k) dims[k] = 0;
  const std::vector<long> shape = t.Shape();
  const int r = static_cast<int>(shape.size());
  if (!cpu_op::ViewElementCheck<T>(t)) return typename TTypes<T, N>::Tensor(nullptr, dims);
  if (r > N) {
    std::printf("shape rank %d is above the view rank %d!\n", r, N);
    return typename TTypes<T, N>::Tensor(nullptr, dims);
  }
  for (int k = 0; k < N - r; ++k) dims[k] = 1;
  for (int j = 0; j < r; ++j) dims[N - r + j] = shape[j];
  return typename TTypes<T, N>::Tensor(static_cast<T*>(t.VirPtr()), dims);
}
