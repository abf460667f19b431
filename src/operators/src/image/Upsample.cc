// Upsample: resizes the two spatial axes of a channel-last tensor
// [..., H, W, C] to "output_shape" [out_h, out_w] by nearest-neighbour,
// bilinear or bicubic interpolation ("method", compared lower-cased).
// Bilinear and bicubic compute positions and weights in a compute type K
// (float; double for a Float64 input of the double instance; the element
// type itself for a Float64 input of an integer instance) and sum in double;
// the sum is stored truncated toward zero for integers (through the die's
// conversion beyond the type's range), rounded for float. The output columns
// are split over the device's task pool from 5,000 output elements on.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "common/die_arith.h"
#include "cpu_op/ThreadPool.h"
#include "cpu_op/cubic_weights.h"
#include "cpu_op/fused_mul_add.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

namespace {

enum class ResizeMethod { kNearest, kBilinear, kBicubic };

template <typename T>
struct ResizeGeometry {
  int64_t batch, in_h, in_w, channels, out_h, out_w;
  const T* in;
  T* out;
  bool align_corners, half_pixel_center;
  int64_t InStride() const { return in_h * in_w * channels; }
  int64_t OutStride() const { return out_h * out_w * channels; }
};

// Doubles become the compute type and the elements by the die's conversion
// (zn::DieCast): floats round to nearest; integers truncate toward zero,
// saturating at 32 bits (64 for long) and keeping the low 8 or 16 bits of
// the narrow types, which is also the store rule beyond a type's range.

// The scale of one axis. align_corners with an output extent of 1 has no
// scale (0/0 or x/0): that axis takes scale 0, so every output reads index 0.
template <typename K>
K AxisScale(int64_t in, int64_t out, bool align_corners) {
  const int64_t ac = align_corners ? 1 : 0;
  if (out - ac <= 0) return K(0);
  return zn::DieCast<K>((static_cast<double>(in) - static_cast<double>(ac)) / static_cast<double>(out - ac));
}

// The source position of output index k before any clamp.
template <typename K>
K SourcePosition(int64_t k, K scale, bool half_pixel_center) {
  if (half_pixel_center) {
    return zn::DieCast<K>(std::fma(static_cast<double>(k) + 0.5, static_cast<double>(scale), -0.5));
  }
  if constexpr (std::is_floating_point_v<K>) {
    return static_cast<K>(k) * scale;
  } else {
    // Formed in 64 bits and converted to K, keeping its low bits.
    return static_cast<K>(static_cast<int64_t>(static_cast<uint64_t>(k) * static_cast<uint64_t>(scale)));
  }
}

int64_t ClampIndex(int64_t i, int64_t extent) { return std::min(std::max<int64_t>(i, 0), extent - 1); }

// Exact products: an element of at most 24 significant bits times a
// single-precision weight fits a double (FusedMulAdd).
template <typename K, typename T>
constexpr bool kExactProducts = std::is_same_v<K, float> && (std::is_same_v<T, float> || sizeof(T) <= 2);

// One axis of the bilinear kernel: the two taps and their weights.
template <typename K>
struct LinearTap {
  int64_t lo, hi;
  K f, g;  // weights of hi and lo
};

template <typename K>
LinearTap<K> LinearAxis(int64_t k, K scale, int64_t extent, bool half_pixel_center) {
  K s = SourcePosition<K>(k, scale, half_pixel_center);
  if (half_pixel_center && s < K(0)) s = K(0);
  const K last = static_cast<K>(extent - 1);
  const K fl = std::floor(s);
  const int64_t i0 = static_cast<int64_t>(fl < last ? fl : last);
  K f = s - static_cast<K>(i0);
  if (f < K(0)) {
    f = K(0);
  } else if (f > K(1)) {
    f = K(1);
  }
  return {ClampIndex(i0, extent), ClampIndex(i0 + 1, extent), f, K(K(1) - f)};
}

// One axis of the bicubic kernel: four clamped taps and their weights.
template <typename K>
struct CubicTap {
  int64_t index[4];
  K w[4];
};

template <typename K>
CubicTap<K> CubicAxis(int64_t k, K scale, int64_t extent, bool half_pixel_center) {
  const K src = SourcePosition<K>(k, scale, half_pixel_center);
  const K f = std::floor(src);
  const int64_t i0 = f > static_cast<K>(extent - 1) ? extent - 1 : static_cast<int64_t>(f);
  const K t = src - static_cast<K>(i0);
  CubicTap<K> tap;
  if (t < K(0)) {
    tap.w[0] = K(0), tap.w[1] = K(1), tap.w[2] = K(0), tap.w[3] = K(0);
  } else if (t > K(1)) {
    tap.w[0] = K(0), tap.w[1] = K(0), tap.w[2] = K(1), tap.w[3] = K(0);
  } else {
    CubicWeights<K>::ComputeFused(t, tap.w);
  }
  for (int i = 0; i < 4; ++i) tap.index[i] = ClampIndex(i0 - 1 + i, extent);
  return tap;
}

// An integer compute type makes every weight 0 or 1 in both interpolating
// kernels: the output is the input element at the clamped whole-number
// source position, passed through double.
template <typename K>
int64_t PickedIndex(int64_t k, K scale, int64_t extent, bool half_pixel_center) {
  return ClampIndex(static_cast<int64_t>(SourcePosition<K>(k, scale, half_pixel_center)), extent);
}

template <typename K, typename T>
void PickColumns(const ResizeGeometry<T>& g, int64_t begin, int64_t end) {
  const K sh = AxisScale<K>(g.in_h, g.out_h, g.align_corners);
  const K sw = AxisScale<K>(g.in_w, g.out_w, g.align_corners);
  for (int64_t y = 0; y < g.out_h; ++y) {
    const int64_t sy = PickedIndex<K>(y, sh, g.in_h, g.half_pixel_center);
    for (int64_t x = begin; x < end; ++x) {
      const int64_t sx = PickedIndex<K>(x, sw, g.in_w, g.half_pixel_center);
      for (int64_t n = 0; n < g.batch; ++n) {
        const T* src = g.in + n * g.InStride() + (sy * g.in_w + sx) * g.channels;
        T* dst = g.out + n * g.OutStride() + (y * g.out_w + x) * g.channels;
        for (int64_t c = 0; c < g.channels; ++c) dst[c] = zn::DieCast<T>(static_cast<double>(src[c]));
      }
    }
  }
}

// Nearest source index: floor of k times the single-precision scale,
// clamped at the last index.
int64_t NearestIndex(int64_t k, float scale, int64_t extent) {
  const int64_t s = static_cast<int64_t>(std::floor(static_cast<float>(k) * scale));
  return s >= extent ? extent - 1 : s;
}

template <typename T>
void NearestColumns(const ResizeGeometry<T>& g, int64_t begin, int64_t end) {
  const float sw = static_cast<float>(g.in_w) / static_cast<float>(g.out_w);
  const float sh = static_cast<float>(g.in_h) / static_cast<float>(g.out_h);
  const size_t bytes = static_cast<size_t>(g.channels) * sizeof(T);
  for (int64_t y = 0; y < g.out_h; ++y) {
    const int64_t sy = NearestIndex(y, sh, g.in_h);
    for (int64_t x = begin; x < end; ++x) {
      const int64_t sx = NearestIndex(x, sw, g.in_w);
      for (int64_t n = 0; n < g.batch; ++n) {
        std::memcpy(g.out + n * g.OutStride() + (y * g.out_w + x) * g.channels,
                    g.in + n * g.InStride() + (sy * g.in_w + sx) * g.channels, bytes);
      }
    }
  }
}

template <typename K, typename T>
void BilinearColumns(const ResizeGeometry<T>& g, int64_t begin, int64_t end) {
  constexpr bool kExact = kExactProducts<K, T>;
  const K sh = AxisScale<K>(g.in_h, g.out_h, g.align_corners);
  const K sw = AxisScale<K>(g.in_w, g.out_w, g.align_corners);
  const int64_t row = g.in_w * g.channels;
  for (int64_t y = 0; y < g.out_h; ++y) {
    const LinearTap<K> ty = LinearAxis<K>(y, sh, g.in_h, g.half_pixel_center);
    for (int64_t x = begin; x < end; ++x) {
      const LinearTap<K> tx = LinearAxis<K>(x, sw, g.in_w, g.half_pixel_center);
      const double w_tl = static_cast<K>(ty.g * tx.g), w_bl = static_cast<K>(ty.f * tx.g);
      const double w_tr = static_cast<K>(tx.f * ty.g), w_br = static_cast<K>(ty.f * tx.f);
      const int64_t tl = ty.lo * row + tx.lo * g.channels, tr = ty.lo * row + tx.hi * g.channels;
      const int64_t bl = ty.hi * row + tx.lo * g.channels, br = ty.hi * row + tx.hi * g.channels;
      for (int64_t n = 0; n < g.batch; ++n) {
        const T* image = g.in + n * g.InStride();
        T* dst = g.out + n * g.OutStride() + (y * g.out_w + x) * g.channels;
        for (int64_t c = 0; c < g.channels; ++c) {
          double r = static_cast<double>(image[bl + c]) * w_bl;
          r = FusedMulAdd<kExact, double>(static_cast<double>(image[tl + c]), w_tl, r);
          r = FusedMulAdd<kExact, double>(static_cast<double>(image[tr + c]), w_tr, r);
          r = FusedMulAdd<kExact, double>(static_cast<double>(image[br + c]), w_br, r);
          dst[c] = zn::DieCast<T>(r);
        }
      }
    }
  }
}

template <typename K, typename T>
void BicubicColumns(const ResizeGeometry<T>& g, int64_t begin, int64_t end) {
  constexpr bool kExact = kExactProducts<K, T>;
  const K sh = AxisScale<K>(g.in_h, g.out_h, g.align_corners);
  const K sw = AxisScale<K>(g.in_w, g.out_w, g.align_corners);
  const int64_t row = g.in_w * g.channels;
  // Summation order: column tap 0 with row taps 1, 0, 2, 3 (the first a
  // plain product), then column taps 1, 2, 3 with row taps 0 .. 3.
  static constexpr int kOrder[16][2] = {{1, 0}, {0, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1},
                                        {0, 2}, {1, 2}, {2, 2}, {3, 2}, {0, 3}, {1, 3}, {2, 3}, {3, 3}};
  for (int64_t y = 0; y < g.out_h; ++y) {
    const CubicTap<K> ty = CubicAxis<K>(y, sh, g.in_h, g.half_pixel_center);
    for (int64_t x = begin; x < end; ++x) {
      const CubicTap<K> tx = CubicAxis<K>(x, sw, g.in_w, g.half_pixel_center);
      double w[16];
      int64_t offset[16];
      for (int k = 0; k < 16; ++k) {
        const int i = kOrder[k][0], j = kOrder[k][1];
        w[k] = static_cast<K>(ty.w[i] * tx.w[j]);
        offset[k] = ty.index[i] * row + tx.index[j] * g.channels;
      }
      for (int64_t n = 0; n < g.batch; ++n) {
        const T* image = g.in + n * g.InStride();
        T* dst = g.out + n * g.OutStride() + (y * g.out_w + x) * g.channels;
        for (int64_t c = 0; c < g.channels; ++c) {
          double r = static_cast<double>(image[offset[0] + c]) * w[0];
          for (int k = 1; k < 16; ++k) r = FusedMulAdd<kExact, double>(static_cast<double>(image[offset[k] + c]), w[k], r);
          dst[c] = zn::DieCast<T>(r);
        }
      }
    }
  }
}

// The driver: the kernel of the method over [0, out_w), split into column
// chunks over the device's pool when the output has 5,000 elements or more.
template <typename K, typename T>
void Upsample(const ResizeGeometry<T>& g, ResizeMethod method, int device_id) {
  const int64_t count = g.batch * g.OutStride();
  auto kernel = [&g, method](int64_t begin, int64_t end) {
    if (method == ResizeMethod::kNearest) {
      NearestColumns(g, begin, end);
    } else if constexpr (std::is_integral_v<K>) {
      PickColumns<K>(g, begin, end);
    } else if (method == ResizeMethod::kBilinear) {
      BilinearColumns<K>(g, begin, end);
    } else {
      BicubicColumns<K>(g, begin, end);
    }
  };
  RunChunks(device_id, g.out_w, kernel, count < kSplitThreshold ? g.out_w + 1 : 1);
}

bool ParseMethod(const std::string& text, ResizeMethod* method) {
  std::string m = text;
  for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (m == "nearestneighbor") {
    *method = ResizeMethod::kNearest;
  } else if (m == "bilinear") {
    *method = ResizeMethod::kBilinear;
  } else if (m == "bicubic") {
    *method = ResizeMethod::kBicubic;
  } else {
    return false;
  }
  return true;
}

}  // namespace

template <typename T>
class UpsampleOpPlugin : public ShapeRuleOpPlugin {
 public:
  UpsampleOpPlugin() : ShapeRuleOpPlugin(1) {}

  // The input shape with H and W (dimensions r-3 and r-2) replaced by
  // "output_shape"[0] and [1]; rank below 3, a missing list, one of fewer
  // than two entries or a negative entry are refused.
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    std::vector<long> os;
    if (!ReadAttribute(attrs_, "output_shape", &os)) {
      std::printf("%s : attribute output_shape is missing or not a list!\n", name_.c_str());
      return false;
    }
    if (in_shapes.empty() || in_shapes[0].size() < 3) {
      std::printf("%s : the input needs rank 3 or more (H, W, C last)!\n", name_.c_str());
      return false;
    }
    if (os.size() < 2 || os[0] < 0 || os[1] < 0) {
      std::printf("%s : output_shape %s needs two non-negative entries!\n", name_.c_str(), ShapeText(os).c_str());
      return false;
    }
    std::vector<long> s = in_shapes[0];
    const size_t r = s.size();
    s[r - 3] = os[0];
    s[r - 2] = os[1];
    long count = 0;
    if (!ShapeCount(s, &count)) {
      std::printf("%s : output shape %s is too large!\n", name_.c_str(), ShapeText(s).c_str());
      return false;
    }
    out_shapes.assign(1, s);
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    const Tensor& in = inputs[0];
    if (in.CheckEmpty()) return false;
    std::string method_text;
    bool align_corners = false, half_pixel_center = false;
    if (!ReadSampling(&method_text, &align_corners, &half_pixel_center)) {
      std::printf("%s : attributes method (S), align_corners (B) and half_pixel_center (B) are needed!\n",
                  name_.c_str());
      return false;
    }
    ResizeMethod method;
    if (!ParseMethod(method_text, &method)) {
      std::printf("%s : unknown method \"%s\"!\n", name_.c_str(), method_text.c_str());
      return false;
    }
    std::vector<long> shape;
    if (!DeriveForRun(inputs, &shape)) return false;
    // The elements are read as T; a Float64 input (which only selects the
    // compute type) holds at least as many bytes per element.
    const bool wide = in.Dtype() == HX_Float64 && in.ElemSize() >= static_cast<long>(sizeof(T));
    if ((!wide && !CheckInputData(inputs, 0, sizeof(T), name_)) ||
        !CheckOutputShape(outputs, 0, shape, sizeof(T), name_)) {
      return false;
    }
    const std::vector<long>& s = in.Shape();
    const size_t r = s.size();
    ResizeGeometry<T> g{1, s[r - 3], s[r - 2], s[r - 1], shape[r - 3], shape[r - 2],
                        static_cast<const T*>(in.VirPtr()), static_cast<T*>(outputs[0].VirPtr()),
                        align_corners, half_pixel_center};
    for (size_t d = 0; d + 3 < r; ++d) g.batch *= s[d];
    if (outputs[0].Size() == 0) return true;
    const int device = in.DeviceId();
    if constexpr (std::is_same_v<T, float>) {
      Upsample<float>(g, method, device);
    } else if (in.Dtype() == HX_Float64) {
      Upsample<T>(g, method, device);
    } else {
      Upsample<float>(g, method, device);
    }
    return true;
  }

  void ReadRunAttributes() const override {
    std::string method;
    bool align_corners = false, half_pixel_center = false;
    static_cast<void>(ReadSampling(&method, &align_corners, &half_pixel_center));
  }

 private:
  bool ReadSampling(std::string* method, bool* align_corners, bool* half_pixel_center) const {
    return ReadAttribute(attrs_, "method", method) && ReadAttribute(attrs_, "align_corners", align_corners) &&
           ReadAttribute(attrs_, "half_pixel_center", half_pixel_center);
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Upsample, UpsampleOpPlugin, ZN_TYPES_EIGHT, float)
