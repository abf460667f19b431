// RoiBilinearCoefGen: the bilinear coefficients of resampling one region
// (start x0, y0; source extent; output size) without reading feature data:
// one (lower, upper) weight pair per output column, then per output row, or
// with "is_quant" four weights per output pixel. Every instance reads and
// writes float32. The sizes are read by DynamicShapeDerived, which keeps them
// for the following Run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

namespace {

// Output sizes are counts: whole, non-negative and at most 2^24, where every
// count is still exact in single precision.
constexpr float kMaxCoefSize = 16777216.0f;

bool IsCount(float v) { return std::isfinite(v) && v >= 0.0f && v <= kMaxCoefSize && std::floor(v) == v; }

// The four-weights form truncates the source extents to int32: only values
// in [-2^31, 2^31) have an int32 value.
bool FitsInt32(float v) { return v >= -2147483648.0f && v < 2147483648.0f; }

// (lower, upper) weights of n positions start + (k + 0.5) * step along an
// axis of the given extent; positions off the interpolable range take (1, 0).
void WritePairs(float start, float extent, int64_t n, float* out) {
  if (n == 0) return;
  const float step = extent / static_cast<float>(n);
  for (int64_t k = 0; k < n; ++k) {
    const float x = std::fma(static_cast<float>(k) + 0.5f, step, start);
    const float f = std::floor(x);
    if (f < 0.0f || f >= extent - 1.0f) {
      out[2 * k] = 1.0f;
      out[2 * k + 1] = 0.0f;
    } else {
      const float t = x - f;
      out[2 * k] = 1.0f - t;
      out[2 * k + 1] = t;
    }
  }
}

}  // namespace

template <typename T>
class RoiBilinearCoefGenOpPlugin : public DataShapeOpPlugin {
 public:
  RoiBilinearCoefGenOpPlugin()
      : DataShapeOpPlugin(5, {0, 1, 2, 3, 4}, "RoiBilinearCoefGenOpPlugin not support ShapeDerived!") {}

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 5, name_, EXACTLY)) return false;
    const long length = Length();
    if (length == 0) return true;
    if (!CheckInputData(inputs, 0, sizeof(float), name_)) return false;
    if (inputs[0].Size() < 2) {
      std::printf("%s : input 0 needs the start point (x0, y0)!\n", name_.c_str());
      return false;
    }
    if (!CheckOutputShape(outputs, 0, {length}, sizeof(float), name_)) return false;
    const float* start = static_cast<const float*>(inputs[0].VirPtr());
    const float x0 = start[0], y0 = start[1];
    float* out = static_cast<float*>(outputs[0].VirPtr());
    const int64_t oh = static_cast<int64_t>(out_height_), ow = static_cast<int64_t>(out_width_);
    if (!is_quant_) {
      WritePairs(x0, src_width_, ow, out);
      WritePairs(y0, src_height_, oh, out + 2 * ow);
      return true;
    }
    const int64_t sh = static_cast<int32_t>(src_height_), sw = static_cast<int32_t>(src_width_);
    const float dh = static_cast<float>(static_cast<int32_t>(out_height_));
    const float dw = static_cast<float>(static_cast<int32_t>(out_width_));
    for (int64_t i = 0; i < oh; ++i) {
      const float y = static_cast<float>(sh * i) / dh + y0;
      const float fy = std::floor(y);
      const float hy = (fy + 1.0f) - y, ly = y - fy;
      for (int64_t j = 0; j < ow; ++j) {
        const float x = static_cast<float>(j * sw) / dw + x0;
        const float fx = std::floor(x);
        const float hx = (fx + 1.0f) - x, lx = x - fx;
        float* p = out + 4 * (i * ow + j);
        p[0] = hx * hy;
        p[1] = hy * lx;
        p[2] = hx * ly;
        p[3] = lx * ly;
      }
    }
    return true;
  }

  void ReadRunAttributes() const override {
    bool quant = false;
    static_cast<void>(ReadQuant(&quant));
  }

 protected:
  bool ReadQuant(bool* quant) const { return ReadAttribute(attrs_, "is_quant", quant); }

  // Keeps the sizes and the form for Run; refuses sizes that are not finite
  // (the source extents) or not counts (the output sizes).
  bool DeriveFromData(const std::vector<Tensor>& inputs, std::vector<long>* shape) override {
    float v[4];
    for (size_t i = 1; i < 5; ++i) {
      if (!CheckElementSize(inputs[i], sizeof(float))) return false;
      v[i - 1] = *static_cast<const float*>(inputs[i].VirPtr());
    }
    if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !IsCount(v[2]) || !IsCount(v[3])) {
      std::printf("%s : source %g x %g and output %g x %g: the output sizes must be whole, from 0 to %g!\n",
                  name_.c_str(), v[0], v[1], v[2], v[3], static_cast<double>(kMaxCoefSize));
      return false;
    }
    bool quant = false;
    if (!ReadQuant(&quant)) {
      std::printf("%s : attribute is_quant (B) is needed!\n", name_.c_str());
      return false;
    }
    if (quant && (!FitsInt32(v[0]) || !FitsInt32(v[1]))) {
      std::printf("%s : source %g x %g: the four-weights form needs source sizes from -2^31 to below 2^31!\n",
                  name_.c_str(), v[0], v[1]);
      return false;
    }
    src_height_ = v[0], src_width_ = v[1], out_height_ = v[2], out_width_ = v[3];
    is_quant_ = quant;
    *shape = {Length()};
    return true;
  }

 private:
  // The coefficient count of the stored sizes.
  long Length() const {
    const long oh = static_cast<long>(out_height_), ow = static_cast<long>(out_width_);
    return is_quant_ ? 4 * oh * ow : 2 * (oh + ow);
  }

  bool is_quant_ = false;
  float src_height_ = 0, src_width_ = 0, out_height_ = 0, out_width_ = 0;
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(RoiBilinearCoefGen, RoiBilinearCoefGenOpPlugin, ZN_TYPES_EIGHT, float)
