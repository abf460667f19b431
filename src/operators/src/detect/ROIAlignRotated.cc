// ROIAlignRotated: resamples rotated boxes (rows: batch index, centre x,
// centre y, width, height, angle in radians) of a float32 channel-last
// feature map [N, H, W, C] to [R, output_height, output_width, C]; every cell
// is the mean ("avg") or maximum ("max") of a regular grid of bilinear
// samples. Per box the sample positions are rotated once into a table of
// neighbour offsets and weights that serves every channel. Single precision
// throughout; runs on the calling thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/die_arith.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/region_op.h"
#include "cpu_op/roi_bilinear.h"

namespace cpu_op {

// One sample: its four neighbours' plane offsets and weights; an all-zero
// record stands for a sample outside the map (element 0 with weight 0).
using PreCalc = BilinearTaps<float>;

struct RotatedRoi {
  int64_t batch;
  float centre_x, centre_y, cos_t, sin_t, roi_w, roi_h, bin_h, bin_w;
  int64_t grid_h, grid_w;
  int64_t samples;  // table entries: PH * PW * grid_h * grid_w (negative grids as 0)
};

struct RotatedParams {
  int64_t n, h, w, c, rois, ph, pw;
  float spatial_scale;
  long sampling_ratio;
  bool aligned, clockwise, max_mode;
};

// Fills table in the order cell row, cell column, sample row, sample column.
void pre_calc_for_bilinear_interpolate(int64_t h, int64_t w, int64_t ph_count, int64_t pw_count, int64_t iy_upper,
                                       int64_t ix_upper, float roi_start_h, float roi_start_w, float bin_h,
                                       float bin_w, int64_t grid_h, int64_t grid_w, float centre_y, float centre_x,
                                       float cos_t, float sin_t, std::vector<PreCalc>& table) {
  size_t index = 0;
  for (int64_t ph = 0; ph < ph_count; ++ph) {
    for (int64_t pw = 0; pw < pw_count; ++pw) {
      for (int64_t iy = 0; iy < iy_upper; ++iy) {
        const float yy = std::fma(static_cast<float>(ph), bin_h, roi_start_h) +
                         ((static_cast<float>(iy) + 0.5f) * bin_h) / static_cast<float>(grid_h);
        for (int64_t ix = 0; ix < ix_upper; ++ix) {
          const float xx = std::fma(static_cast<float>(pw), bin_w, roi_start_w) +
                           ((static_cast<float>(ix) + 0.5f) * bin_w) / static_cast<float>(grid_w);
          const float y = std::fma(yy, cos_t, -(xx * sin_t)) + centre_y;
          const float x = std::fma(xx, cos_t, yy * sin_t) + centre_x;
          PreCalc& pc = table[index++];
          if (!SampleTaps(y, x, h, w, &pc)) pc = PreCalc{0, 0, 0, 0, 0.0f, 0.0f, 0.0f, 0.0f};
        }
      }
    }
  }
}

namespace {

// The geometry of box row (six floats); false when its table would exceed
// kMaxBoxSamples.
bool BoxGeometry(const RotatedParams& p, const float* row, RotatedRoi* g) {
  const float offset = p.aligned ? 0.5f : 0.0f;
  g->batch = zn::SaturatingCast<int64_t>(row[0]);
  g->centre_x = std::fma(row[1], p.spatial_scale, -offset);
  g->centre_y = std::fma(row[2], p.spatial_scale, -offset);
  const double theta = static_cast<double>(p.clockwise ? -row[5] : row[5]);
  g->cos_t = static_cast<float>(std::cos(theta));
  g->sin_t = static_cast<float>(std::sin(theta));
  g->roi_w = row[3] * p.spatial_scale;
  g->roi_h = row[4] * p.spatial_scale;
  if (!p.aligned) {
    g->roi_w = std::max(g->roi_w, 1.0f);
    g->roi_h = std::max(g->roi_h, 1.0f);
  }
  g->bin_h = g->roi_h / static_cast<float>(p.ph);
  g->bin_w = g->roi_w / static_cast<float>(p.pw);
  g->grid_h = GridSide(p.sampling_ratio, g->bin_h);
  g->grid_w = GridSide(p.sampling_ratio, g->bin_w);
  int64_t samples = 0;
  const bool overflow = __builtin_mul_overflow(p.ph * p.pw, std::max<int64_t>(g->grid_h, 0), &samples) ||
                        __builtin_mul_overflow(samples, std::max<int64_t>(g->grid_w, 0), &samples);
  g->samples = samples;
  return !overflow && samples <= kMaxBoxSamples;
}

void AlignRotatedBox(const RotatedParams& p, const RotatedRoi& g, const float* features, std::vector<PreCalc>& table,
                     std::vector<float>& acc, float* out) {
  table.assign(static_cast<size_t>(g.samples), PreCalc{});
  pre_calc_for_bilinear_interpolate(p.h, p.w, p.ph, p.pw, g.grid_h, g.grid_w, -g.roi_h * 0.5f, -g.roi_w * 0.5f,
                                    g.bin_h, g.bin_w, g.grid_h, g.grid_w, g.centre_y, g.centre_x, g.cos_t, g.sin_t,
                                    table);
  const float* image = features + g.batch * p.h * p.w * p.c;
  const int64_t per_cell = std::max<int64_t>(g.grid_h, 0) * std::max<int64_t>(g.grid_w, 0);
  const float divisor = static_cast<float>(std::max<int64_t>(g.grid_h * g.grid_w, 1));
  const PreCalc* record = table.data();
  for (int64_t cell = 0; cell < p.ph * p.pw; ++cell) {
    float* dst = out + cell * p.c;
    if (p.max_mode && (g.grid_h <= 0 || g.grid_w <= 0)) {
      std::fill(dst, dst + p.c, 0.0f);
      continue;
    }
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int64_t s = 0; s < per_cell; ++s, ++record) {
      for (int64_t k = 0; k < p.c; ++k) {
        const float v = Interpolate<float, false>(image + k, p.c, *record);
        float& a = acc[static_cast<size_t>(k)];
        if (!p.max_mode) {
          a += v;
        } else if (s == 0 || v > a) {
          a = v;
        }
      }
    }
    for (int64_t k = 0; k < p.c; ++k) dst[k] = p.max_mode ? acc[static_cast<size_t>(k)] : acc[static_cast<size_t>(k)] / divisor;
  }
}

}  // namespace

template <typename T>
class ROIAlignRotatedOpPlugin : public RegionOpPlugin {
 public:
  ROIAlignRotatedOpPlugin() : RegionOpPlugin(6) {}

  void ReadRunAttributes() const override {
    double scale = 0;
    long sampling_ratio = 0, aligned = 0, clockwise = 0;
    std::string mode;
    static_cast<void>(ReadSampling(&scale, &sampling_ratio, &mode, &aligned, &clockwise));
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    RotatedParams p{};
    double scale = 0;
    long aligned = 0, clockwise = 0;
    std::string mode;
    if (!ReadPooledSize(&p.ph, &p.pw)) return false;
    if (!ReadSampling(&scale, &p.sampling_ratio, &mode, &aligned, &clockwise)) {
      std::printf("%s : attributes spatial_scale (F), sampling_ratio (I), mode (S), aligned (I) and clockwise (I) "
                  "are needed!\n", name_.c_str());
      return false;
    }
    // Exactly "avg" or "max"; anything else is refused without a message.
    if (mode != "avg" && mode != "max") return false;
    p.spatial_scale = static_cast<float>(scale);
    p.aligned = aligned != 0;
    p.clockwise = clockwise != 0;
    p.max_mode = mode == "max";
    const Tensor& features = inputs[0];
    const Tensor& rois = inputs[1];
    const std::vector<long>& fs = features.Shape();
    if (!CheckFeatures(features)) return false;
    if (!CheckInputData(inputs, 0, sizeof(float), name_) || !CheckInputData(inputs, 1, sizeof(float), name_)) {
      return false;
    }
    const long r_count = outputs.empty() || outputs[0].Shape().empty() ? 0 : outputs[0].Shape()[0];
    if (!CheckOutputShape(outputs, 0, {r_count, p.ph, p.pw, fs[3]}, sizeof(float), name_)) return false;
    p.n = fs[0], p.h = fs[1], p.w = fs[2], p.c = fs[3], p.rois = r_count;
    if (!CheckRoiRows(rois, p.rois)) return false;
    if (outputs[0].Size() == 0) return true;
    const float* rows = static_cast<const float*>(rois.VirPtr());
    std::vector<RotatedRoi> boxes(static_cast<size_t>(p.rois));
    for (int64_t r = 0; r < p.rois; ++r) {
      RotatedRoi& g = boxes[static_cast<size_t>(r)];
      if (!BoxGeometry(p, rows + 6 * r, &g)) {
        std::printf("%s : box %ld needs more than %ld samples!\n", name_.c_str(), static_cast<long>(r),
                    static_cast<long>(kMaxBoxSamples));
        return false;
      }
      if (g.batch < 0 || g.batch >= p.n) {
        std::printf("%s : box %ld has the batch index %g outside [0, %ld)!\n", name_.c_str(), static_cast<long>(r),
                    static_cast<double>(rows[6 * r]), static_cast<long>(p.n));
        return false;
      }
    }
    std::vector<PreCalc> table;
    std::vector<float> acc(static_cast<size_t>(p.c));
    float* out = static_cast<float*>(outputs[0].VirPtr());
    for (int64_t r = 0; r < p.rois; ++r) {
      AlignRotatedBox(p, boxes[static_cast<size_t>(r)], static_cast<const float*>(features.VirPtr()), table, acc,
                      out + r * p.ph * p.pw * p.c);
    }
    return true;
  }

 protected:
  bool ReadSampling(double* scale, long* sampling_ratio, std::string* mode, long* aligned, long* clockwise) const {
    return ReadAttribute(attrs_, "spatial_scale", scale) && ReadAttribute(attrs_, "sampling_ratio", sampling_ratio) &&
           ReadAttribute(attrs_, "mode", mode) && ReadAttribute(attrs_, "aligned", aligned) &&
           ReadAttribute(attrs_, "clockwise", clockwise);
  }

  bool ReadPooledSize(long* ph, long* pw) override {
    if (ReadAttribute(attrs_, "output_height", ph) && ReadAttribute(attrs_, "output_width", pw) && *ph >= 0 &&
        *pw >= 0) {
      return true;
    }
    std::printf("%s : attributes output_height (I) and output_width (I) must be non-negative integers!\n",
                name_.c_str());
    return false;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(ROIAlignRotated, ROIAlignRotatedOpPlugin, ZN_TYPES_FLOAT_ONLY, float)
