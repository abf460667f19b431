// Cubic convolution weights with A = -0.75, the kernel of bicubic sampling
// and resizing: for a fraction t in [0, 1) the four taps at offsets -1, 0,
// 1, 2 weigh K2(t + 1), K1(t), K1(1 - t), K2(2 - t), where
//   K1(x) = ((A + 2) x - (A + 3)) x^2 + 1        for |x| <= 1,
//   K2(x) = ((A x - 5A) x + 8A) x - 4A           for 1 < |x| < 2.
// The operation order is fixed (the build keeps fused multiply-adds off), so
// every user gets the same bits.
#pragma once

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
};

}  // namespace cpu_op
