// Element and byte counts of a tensor shape, checked for overflow: the one
// home of the rule by which the operators' tensors, the graph runtime and the
// runtime API size what a shape describes. Header-only, so that every
// runtime component (the operator registry included) has it.
#pragma once

#include <cstdint>
#include <vector>

namespace zn {

// The product of the dimensions, taken in order (1 for rank 0): false, with
// *count untouched, for a negative dimension or when a step of the product
// passes 2^63 - 1.
template <typename Dim>
bool CheckedElementCount(const std::vector<Dim>& shape, int64_t* count) {
  int64_t n = 1;
  for (const Dim d : shape) {
    if (d < 0 || __builtin_mul_overflow(n, static_cast<int64_t>(d), &n)) return false;
  }
  *count = n;
  return true;
}

// The element count times element (bytes of one element): false, with
// *bytes untouched, when the count is, for a negative element, or when the
// bytes pass 2^63 - 1.
template <typename Dim>
bool CheckedShapeBytes(const std::vector<Dim>& shape, int64_t element, int64_t* bytes) {
  int64_t count = 0, n = 0;
  if (element < 0 || !CheckedElementCount(shape, &count) || __builtin_mul_overflow(count, element, &n)) return false;
  *bytes = n;
  return true;
}

}  // namespace zn
