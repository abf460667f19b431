// The bilinear sample rule of the region-alignment operators (ROIAlign and
// ROIAlignRotated): a sample at (y, x) of an H x W plane lies outside when
// y < -1, y > H, x < -1 or x > W (NaN counts as outside); inside, negative
// coordinates clamp to 0, the low neighbour is the truncated coordinate, and
// on or past the last row (column) both neighbours are that row (column).
// The value sums the four neighbours in one order: (low y, high x) first as
// a product, then (low y, low x), (high y, low x), (high y, high x), each by
// a fused multiply-add in the accumulation type.
#pragma once

#include <cmath>
#include <cstdint>

#include "common/die_arith.h"
#include "cpu_op/fused_mul_add.h"

namespace cpu_op {

// The most bilinear samples one box may take (cells times grid points per
// cell): a box's work is bounded before any of it is done, whatever its
// extent or sampling_ratio.
constexpr int64_t kMaxBoxSamples = int64_t{16} << 20;

// Samples per cell side in the coordinates' type S: sampling_ratio when
// positive, else the cell size rounded up (0 or less for an empty or
// reversed box). Saturated, as a ratio near 2^63 rounds past the int64
// range in S and a cell size may lie past it; a NaN cell size gives 0.
template <typename S>
int64_t GridSide(long sampling_ratio, S bin) {
  if (sampling_ratio > 0) return zn::SaturatingCast<int64_t>(static_cast<S>(sampling_ratio));
  return zn::SaturatingCast<int64_t>(std::ceil(bin));
}

// Plane offsets (row * W + column) and weights of one sample's neighbours.
template <typename S>
struct BilinearTaps {
  int64_t pos_ll, pos_lh, pos_hl, pos_hh;
  S w_ll, w_lh, w_hl, w_hh;
};

// False for a sample outside the plane (h and w at least 1).
template <typename S>
bool SampleTaps(S y, S x, int64_t h, int64_t w, BilinearTaps<S>* taps) {
  if (!(y >= S(-1.0) && y <= static_cast<S>(h) && x >= S(-1.0) && x <= static_cast<S>(w))) return false;
  if (y <= S(0)) y = S(0);
  if (x <= S(0)) x = S(0);
  int64_t y_low = static_cast<int64_t>(y), x_low = static_cast<int64_t>(x), y_high, x_high;
  if (y_low >= h - 1) {
    y_high = y_low = h - 1;
    y = static_cast<S>(y_low);
  } else {
    y_high = y_low + 1;
  }
  if (x_low >= w - 1) {
    x_high = x_low = w - 1;
    x = static_cast<S>(x_low);
  } else {
    x_high = x_low + 1;
  }
  const S ly = y - static_cast<S>(y_low), lx = x - static_cast<S>(x_low);
  const S hy = S(1) - ly, hx = S(1) - lx;
  *taps = {y_low * w + x_low, y_low * w + x_high, y_high * w + x_low, y_high * w + x_high,
           hy * hx,           hy * lx,            ly * hx,            ly * lx};
  return true;
}

// The interpolated value of one channel: plane points at the channel's
// element of position 0, stride is the element distance between positions.
template <typename A, bool kExact, typename T, typename S>
inline A Interpolate(const T* plane, int64_t stride, const BilinearTaps<S>& t) {
  A r = static_cast<A>(plane[t.pos_lh * stride]) * static_cast<A>(t.w_lh);
  r = FusedMulAdd<kExact, A>(static_cast<A>(plane[t.pos_ll * stride]), static_cast<A>(t.w_ll), r);
  r = FusedMulAdd<kExact, A>(static_cast<A>(plane[t.pos_hl * stride]), static_cast<A>(t.w_hl), r);
  return FusedMulAdd<kExact, A>(static_cast<A>(plane[t.pos_hh * stride]), static_cast<A>(t.w_hh), r);
}

}  // namespace cpu_op
