// GridSampler: samples a channel-last input [N, H, W, C] at the normalised
// grid points of [N, Ho, Wo, K >= 2] (x first, then y) into [N, Ho, Wo, C],
// bilinear, nearest or bicubic, with zeros, border or reflection padding.
// Integer instances copy one element per point in bilinear and bicubic mode.
// Runs on the calling thread.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/die_arith.h"
#include "cpu_op/cubic_weights.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

enum GridSamplerPadding { kPadZeros = 0, kPadBorder = 1, kPadReflection = 2, kPadOther = 3 };

namespace {

// Grid value g to a coordinate in elements: align_corners maps -1 and 1 to
// the centres of the edge elements, otherwise to their outer edges.
template <typename S>
S Unnormalize(S g, int size, bool align) {
  return align ? ((g + S(1)) * S(0.5)) * S(size - 1) : ((g + S(1)) * S(size) - S(1)) * S(0.5);
}

// Clip to [0, size - 1]; a NaN becomes size - 1.
template <typename S>
S ClipCoordinates(S x, int size) {
  const S low = x < S(0) ? S(0) : x;
  const S high = S(size - 1);
  return low < high ? low : high;
}

// Reflection over [low, low + span]: fold |x - low| by the span.
template <typename S>
S Reflect(S x, S twice_low, S twice_high) {
  if (twice_low == twice_high) return S(0);
  const S low = twice_low / S(2);
  const S span = (twice_high - twice_low) / S(2);
  const S a = std::fabs(x - low);
  const S e = std::fmod(a, span);
  const int32_t k = zn::SaturatingCast<int32_t>(std::floor(a / span));
  return (k % 2 == 0) ? e + low : span - e + low;
}

// The padding mode applied to a coordinate; anything outside the 32-bit
// range or not finite becomes -100, which lies outside every plane.
template <typename S>
S ComputeCoordinates(S x, int size, GridSamplerPadding padding, bool align) {
  if (padding == kPadBorder) {
    x = ClipCoordinates(x, size);
  } else if (padding == kPadReflection) {
    x = align ? Reflect(x, S(0), S(2 * (size - 1))) : Reflect(x, S(-1), S(2 * size - 1));
    x = ClipCoordinates(x, size);
  }
  if (x > S(2147483646) || x < S(-2147483648.0) || !std::isfinite(x)) return S(-100);
  return x;
}

// The same in integer arithmetic (64 bits, so no size or coordinate wraps).
int64_t ComputeCoordinatesInt(int64_t x, int64_t size, GridSamplerPadding padding, bool align) {
  auto clip = [size](int64_t v) { return std::min(size - 1, std::max<int64_t>(v, 0)); };
  if (padding == kPadBorder) {
    x = clip(x);
  } else if (padding == kPadReflection) {
    const int64_t span = align ? size - 1 : size;
    if (span <= 0) {
      x = 0;
    } else {
      // |x| as unsigned: the most negative coordinate has no signed magnitude.
      const uint64_t a = x < 0 ? 0 - static_cast<uint64_t>(x) : static_cast<uint64_t>(x);
      const int64_t e = static_cast<int64_t>(std::fmod(static_cast<double>(a), static_cast<double>(span)));
      x = (a / static_cast<uint64_t>(span)) % 2 == 0 ? e : span - e;
    }
    x = clip(x);
  }
  if (x > 2147483646 || x < -2147483648LL) return -100;
  return x;
}

}  // namespace

template <typename T>
class GridSamplerOpPlugin : public ShapeRuleOpPlugin {
  // Working precision of bilinear and bicubic mode.
  using S = std::conditional_t<std::is_same_v<T, double>, double, float>;

  bool ReadSampling(std::string* mode, std::string* padding, bool* align) const {
    return ReadAttribute(attrs_, "mode", mode) && ReadAttribute(attrs_, "padding_mode", padding) &&
           ReadAttribute(attrs_, "align_corners", align);
  }

 public:
  GridSamplerOpPlugin() : ShapeRuleOpPlugin(2) {}

  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    if (in_shapes.empty() || in_shapes[0].size() != 4) {
      std::printf("GridSamplerOpImpl should take exactly 1 input tensor of 4D yet input shape.size = %lu!\n",
                  static_cast<unsigned long>(in_shapes.empty() ? 0 : in_shapes[0].size()));
      return false;
    }
    if (in_shapes.size() < 2 || in_shapes[1].size() != 4) {
      std::printf("%s : the grid should be 4D!\n", name_.c_str());
      return false;
    }
    out_shapes.assign(1, std::vector<long>{in_shapes[0][0], in_shapes[1][1], in_shapes[1][2], in_shapes[0][3]});
    return true;
  }

  void ReadRunAttributes() const override {
    std::string mode, padding;
    bool align = false;
    static_cast<void>(ReadSampling(&mode, &padding, &align));
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    if (inputs[0].CheckEmpty() || inputs[1].CheckEmpty()) return false;
    std::string mode_text, padding_text;
    bool align = false;
    if (!ReadSampling(&mode_text, &padding_text, &align)) return false;
    int mode = 0;
    if (mode_text == "bilinear") {
      mode = 0;
    } else if (mode_text == "nearest") {
      mode = 1;
    } else if (mode_text == "bicubic") {
      mode = 2;
    } else {
      std::printf("%s : unknown mode \"%s\"!\n", name_.c_str(), mode_text.c_str());
      return false;
    }
    const GridSamplerPadding padding = padding_text == "zeros"        ? kPadZeros
                                       : padding_text == "border"     ? kPadBorder
                                       : padding_text == "reflection" ? kPadReflection
                                                                      : kPadOther;
    const std::vector<long>& in = inputs[0].Shape();
    const std::vector<long>& grid = inputs[1].Shape();
    if (in.size() != 4 || grid.size() != 4 || grid[0] != in[0] || grid[3] < 2 ||
        in[1] > std::numeric_limits<int32_t>::max() || in[2] > std::numeric_limits<int32_t>::max()) {
      std::printf("%s : input %s and grid %s do not match!\n", name_.c_str(), ShapeText(in).c_str(),
                  ShapeText(grid).c_str());
      return false;
    }
    if (!CheckInputData(inputs, 0, sizeof(T), name_) || !CheckInputData(inputs, 1, sizeof(T), name_) ||
        !CheckOutputShape(outputs, 0, {in[0], grid[1], grid[2], in[3]}, sizeof(T), name_)) {
      return false;
    }
    Sampler s{static_cast<const T*>(inputs[0].VirPtr()),
              static_cast<const T*>(inputs[1].VirPtr()),
              static_cast<T*>(outputs[0].VirPtr()),
              in[1],
              in[2],
              in[3],
              grid[3],
              padding,
              align,
              std::vector<T>(static_cast<size_t>(in[3]), T(0))};
    const long points = grid[1] * grid[2];
    for (long n = 0; n < in[0]; ++n) {
      const T* image = s.in + n * in[1] * in[2] * in[3];
      for (long p = 0; p < points; ++p) {
        const T* g = s.grid + (n * points + p) * grid[3];
        T* out = s.out + (n * points + p) * in[3];
        if (mode == 1) {
          Nearest(s, image, g, out);
        } else if constexpr (std::is_integral_v<T>) {
          CopyOne(s, image, g, out);
        } else if (mode == 0) {
          Bilinear(s, image, g, out);
        } else {
          Bicubic(s, image, g, out);
        }
      }
    }
    return true;
  }

 private:
  struct Sampler {
    const T* in;
    const T* grid;
    T* out;
    long h, w, c, k;
    GridSamplerPadding padding;
    bool align;
    std::vector<T> zeros;  // stands for every tap outside the plane
  };

  // The C channels at (y, x), or zeros outside the plane.
  static const T* Cell(const Sampler& s, const T* image, int64_t y, int64_t x) {
    return (y >= 0 && y < s.h && x >= 0 && x < s.w) ? image + (y * s.w + x) * s.c : s.zeros.data();
  }

  static void Nearest(const Sampler& s, const T* image, const T* g, T* out) {
    const int w = static_cast<int>(s.w), h = static_cast<int>(s.h);
    const double cx = ComputeCoordinates(Unnormalize(static_cast<double>(g[0]), w, s.align), w, s.padding, s.align);
    const double cy = ComputeCoordinates(Unnormalize(static_cast<double>(g[1]), h, s.align), h, s.padding, s.align);
    const T* src = Cell(s, image, static_cast<int64_t>(cy + 0.5), static_cast<int64_t>(cx + 0.5));
    std::memcpy(out, src, static_cast<size_t>(s.c) * sizeof(T));
  }

  // Integer bilinear and bicubic: the coordinate converted to T with the
  // die's saturating cast selects one element.
  static void CopyOne(const Sampler& s, const T* image, const T* g, T* out) {
    const int w = static_cast<int>(s.w), h = static_cast<int>(s.h);
    const int64_t x = ComputeCoordinatesInt(
        zn::SaturatingCast<T>(Unnormalize(static_cast<float>(g[0]), w, s.align)), s.w, s.padding, s.align);
    const int64_t y = ComputeCoordinatesInt(
        zn::SaturatingCast<T>(Unnormalize(static_cast<float>(g[1]), h, s.align)), s.h, s.padding, s.align);
    std::memcpy(out, Cell(s, image, y, x), static_cast<size_t>(s.c) * sizeof(T));
  }

  static void Bilinear(const Sampler& s, const T* image, const T* g, T* out) {
    const int w = static_cast<int>(s.w), h = static_cast<int>(s.h);
    const S ix = ComputeCoordinates(Unnormalize(static_cast<S>(g[0]), w, s.align), w, s.padding, s.align);
    const S iy = ComputeCoordinates(Unnormalize(static_cast<S>(g[1]), h, s.align), h, s.padding, s.align);
    const int64_t x0 = static_cast<int64_t>(std::floor(ix)), y0 = static_cast<int64_t>(std::floor(iy));
    const int64_t x1 = x0 + 1, y1 = y0 + 1;
    const S nw = (S(x1) - ix) * (S(y1) - iy), ne = (ix - S(x0)) * (S(y1) - iy);
    const S sw = (S(x1) - ix) * (iy - S(y0)), se = (ix - S(x0)) * (iy - S(y0));
    const T* a = Cell(s, image, y0, x0);
    const T* b = Cell(s, image, y0, x1);
    const T* c = Cell(s, image, y1, x0);
    const T* d = Cell(s, image, y1, x1);
    // Terms of corners outside add w * 0 = +0, which leaves the sum as it is.
    for (long k = 0; k < s.c; ++k) out[k] = S(0) + nw * a[k] + ne * b[k] + sw * c[k] + se * d[k];
  }

  static void Bicubic(const Sampler& s, const T* image, const T* g, T* out) {
    const int w = static_cast<int>(s.w), h = static_cast<int>(s.h);
    const S ux = Unnormalize(static_cast<S>(g[0]), w, s.align);
    const S uy = Unnormalize(static_cast<S>(g[1]), h, s.align);
    const S fx = std::floor(ux), fy = std::floor(uy);
    S wx[4], wy[4];
    CubicWeights<S>::Compute(ux - fx, wx);
    CubicWeights<S>::Compute(uy - fy, wy);
    // The padding acts on every tap separately.
    int64_t xs[4], ys[4];
    for (int k = 0; k < 4; ++k) {
      xs[k] = static_cast<int64_t>(ComputeCoordinates(fx - S(1) + S(k), w, s.padding, s.align));
      ys[k] = static_cast<int64_t>(ComputeCoordinates(fy - S(1) + S(k), h, s.padding, s.align));
    }
    for (int i = 0; i < 4; ++i) {
      const T* p0 = Cell(s, image, ys[i], xs[0]);
      const T* p1 = Cell(s, image, ys[i], xs[1]);
      const T* p2 = Cell(s, image, ys[i], xs[2]);
      const T* p3 = Cell(s, image, ys[i], xs[3]);
      const S wi = wy[i];
      if (i == 0) {
        for (long k = 0; k < s.c; ++k) out[k] = wi * (wx[0] * p0[k] + wx[1] * p1[k] + wx[2] * p2[k] + wx[3] * p3[k]);
      } else {
        for (long k = 0; k < s.c; ++k) out[k] += wi * (wx[0] * p0[k] + wx[1] * p1[k] + wx[2] * p2[k] + wx[3] * p3[k]);
      }
    }
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(GridSampler, GridSamplerOpPlugin, ZN_TYPES_EIGHT, float)
