// a * w + r rounded once, for kernels that accumulate in a wider type than
// their products need: when kExact says the product is exact in A (an
// element of at most 24 significant bits times a single-precision weight,
// in double), the plain expression is the fused result and costs no library
// call (the build keeps contraction off); otherwise std::fma.
#pragma once

#include <cmath>

namespace cpu_op {

template <bool kExact, typename A>
inline A FusedMulAdd(A a, A w, A r) {
  if constexpr (kExact) {
    return a * w + r;
  } else {
    return std::fma(a, w, r);
  }
}

}  // namespace cpu_op
