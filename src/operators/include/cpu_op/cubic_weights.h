// Cubic convolution weights with A = -0.75, the kernel of bicubic sampling
// and resizing: for a fraction t in [0, 1) the four taps at offsets -1, 0,
// 1, 2 weigh K2(t + 1), K1(t), K1(1 - t), K2(2 - t), where
//   K1(x) = ((A + 2) x - (A + 3)) x^2 + 1        for |x| <= 1,
//   K2(x) = ((A x - 5A) x + 8A) x - 4A           for 1 < |x| < 2.
// The operation order is fixed (the build keeps fused multiply-adds off), so
// every user gets the same bits. The fused form evaluates the same
// polynomials by explicit fused multiply-adds (the resize kernel's rule):
//   K1(x) = fma(x, x * fma(x, A + 2, -(A + 3)), 1),
//   K2(s) = fma(s, fma(s, fma(s, A, -5A), 8A), -4A).
#pragma once

#include <cmath>

namespace cpu_op {

template <typename T>
struct CubicWeights {
  static constexpr T kA = T(-0.75);

  static T Near(T x) { return ((kA + T(2)) * x - (kA + T(3))) * x * x + T(1); }
  static T Far(T x) { return ((kA * x - T(5) * kA) * x + T(8) * kA) * x - T(4) * kA; }

  // w[0..3] for the taps at offsets -1, 0, 1, 2 from floor(x), t = x - floor(x).
  static void Compute(T t, T w[4]) {
    w[0] = Far(t + T(1));
    w[1] = Near(t);
    w[2] = Near(T(1) - t);
    w[3] = Far(T(2) - t);
  }

  static T FusedNear(T x) { return std::fma(x, x * std::fma(x, kA + T(2), -(kA + T(3))), T(1)); }
  static T FusedFar(T s) {
    return std::fma(s, std::fma(s, std::fma(s, kA, T(-5) * kA), T(8) * kA), T(-4) * kA);
  }

  // The fused weights for t in [0, 1]: t + 1, u = 1 - t and u + 1 are each
  // rounded to T before use.
  static void ComputeFused(T t, T w[4]) {
    const T u = T(1) - t;
    w[0] = FusedFar(T(t + T(1)));
    w[1] = FusedNear(t);
    w[2] = FusedNear(u);
    w[3] = FusedFar(T(u + T(1)));
  }
};

}  // namespace cpu_op
