// ROIAlign: resamples axis-aligned boxes (rows: batch index, x1, y1, x2, y2
// in input-image coordinates; float32 or float64) of a channel-last feature
// map [N, H, W, C] to [R, out_h, out_w, C]: every cell is the mean of a
// regular grid of bilinear samples (sampling_ratio per side, or adaptive).
// Coordinates are computed in the rois' precision, samples in double and
// converted to T (zn::DieCast: truncation toward zero for integers) before
// they are summed. Runs on the calling thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "common/die_arith.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/region_op.h"
#include "cpu_op/roi_bilinear.h"

namespace cpu_op {

namespace {

struct RoiAlignParams {
  int64_t n, h, w, c, rois, out_h, out_w;
  double spatial_scale;
  long sampling_ratio;
  bool aligned;
};

// One box in the rois' precision: its image, its corner, the cell size and
// the samples per cell side.
template <typename S>
struct AlignBox {
  int64_t batch;
  S x1, y1, bin_h, bin_w;
  int64_t grid_h, grid_w;
};

// The geometry of box row (five values); false when the box would take more
// than kMaxBoxSamples samples (cells times grid points, negative grids as 0).
template <typename S>
bool BoxGeometry(const RoiAlignParams& p, const S* row, AlignBox<S>* box) {
  const double offset = p.aligned ? 0.5 : 0.0;
  // Batch values from N up wrap around (checked non-negative by Run).
  box->batch = zn::SaturatingCast<int64_t>(row[0]) % p.n;
  box->x1 = static_cast<S>(std::fma(static_cast<double>(row[1]), p.spatial_scale, -offset));
  box->y1 = static_cast<S>(std::fma(static_cast<double>(row[2]), p.spatial_scale, -offset));
  const S x2 = static_cast<S>(std::fma(static_cast<double>(row[3]), p.spatial_scale, -offset));
  const S y2 = static_cast<S>(std::fma(static_cast<double>(row[4]), p.spatial_scale, -offset));
  S bw = x2 - box->x1, bh = y2 - box->y1;
  if (!p.aligned) {
    bw = std::max(bw, S(1));
    bh = std::max(bh, S(1));
  }
  box->bin_h = bh / static_cast<S>(p.out_h);
  box->bin_w = bw / static_cast<S>(p.out_w);
  box->grid_h = GridSide(p.sampling_ratio, box->bin_h);
  box->grid_w = GridSide(p.sampling_ratio, box->bin_w);
  int64_t samples = 0;
  return !__builtin_mul_overflow(p.out_h * p.out_w, std::max<int64_t>(box->grid_h, 0), &samples) &&
         !__builtin_mul_overflow(samples, std::max<int64_t>(box->grid_w, 0), &samples) && samples <= kMaxBoxSamples;
}

template <typename S, typename T>
void AlignBoxes(const RoiAlignParams& p, const T* features, const std::vector<AlignBox<S>>& boxes, T* out) {
  // A float-branch weight times an element of at most 24 significant bits
  // is exact in double.
  constexpr bool kExact = std::is_same_v<S, float> && (std::is_same_v<T, float> || sizeof(T) <= 2);
  std::vector<double> sums(static_cast<size_t>(p.c));
  for (int64_t r = 0; r < p.rois; ++r) {
    const AlignBox<S>& box = boxes[static_cast<size_t>(r)];
    const T* image = features + box.batch * p.h * p.w * p.c;
    const S x1 = box.x1, y1 = box.y1, bin_h = box.bin_h, bin_w = box.bin_w;
    const int64_t grid_h = box.grid_h, grid_w = box.grid_w;
    int64_t count = 1;
    if (__builtin_mul_overflow(grid_h, grid_w, &count)) count = INT64_MAX;
    count = std::max<int64_t>(count, 1);
    for (int64_t i = 0; i < p.out_h; ++i) {
      for (int64_t j = 0; j < p.out_w; ++j) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (int64_t iy = 0; iy < grid_h; ++iy) {
          const S y = (y1 + static_cast<S>(i) * bin_h) +
                      ((static_cast<S>(iy) + S(0.5)) * bin_h) / static_cast<S>(grid_h);
          for (int64_t ix = 0; ix < grid_w; ++ix) {
            const S x = (x1 + static_cast<S>(j) * bin_w) +
                        ((static_cast<S>(ix) + S(0.5)) * bin_w) / static_cast<S>(grid_w);
            BilinearTaps<S> taps;
            // Samples outside add 0 but still count.
            if (!SampleTaps(y, x, p.h, p.w, &taps)) continue;
            for (int64_t k = 0; k < p.c; ++k) {
              sums[static_cast<size_t>(k)] +=
                  static_cast<double>(zn::DieCast<T>(Interpolate<double, kExact>(image + k, p.c, taps)));
            }
          }
        }
        T* cell = out + ((r * p.out_h + i) * p.out_w + j) * p.c;
        for (int64_t k = 0; k < p.c; ++k) {
          cell[k] = zn::DieCast<T>(sums[static_cast<size_t>(k)] / static_cast<double>(count));
        }
      }
    }
  }
}

// Every box is judged before the first is resampled: a refused call leaves
// the output as it was.
template <typename S, typename T>
bool CheckAndAlign(const RoiAlignParams& p, const T* features, const S* rois, T* out, const std::string& name) {
  std::vector<AlignBox<S>> boxes(static_cast<size_t>(p.rois));
  for (int64_t r = 0; r < p.rois; ++r) {
    const S* row = rois + 5 * r;
    if (zn::SaturatingCast<int64_t>(row[0]) < 0) {
      std::printf("%s : box %ld has the negative batch index %g!\n", name.c_str(), static_cast<long>(r),
                  static_cast<double>(row[0]));
      return false;
    }
    if (!BoxGeometry(p, row, &boxes[static_cast<size_t>(r)])) {
      std::printf("%s : box %ld needs more than %ld samples!\n", name.c_str(), static_cast<long>(r),
                  static_cast<long>(kMaxBoxSamples));
      return false;
    }
  }
  AlignBoxes(p, features, boxes, out);
  return true;
}

}  // namespace

template <typename T>
class ROIAlignOpPlugin : public RegionOpPlugin {
 public:
  ROIAlignOpPlugin() : RegionOpPlugin(5) {}

  void ReadRunAttributes() const override {
    RoiAlignParams p{};
    static_cast<void>(ReadSampling(&p));
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    RoiAlignParams p{};
    if (!ReadSampling(&p)) {
      std::printf("%s : attributes spatial_scale (F), sampling_ratio (I) and aligned (B) are needed!\n",
                  name_.c_str());
      return false;
    }
    const Tensor& features = inputs[0];
    const Tensor& rois = inputs[1];
    const std::vector<long>& fs = features.Shape();
    if (!CheckFeatures(features)) return false;
    if (rois.Dtype() != HX_Float32 && rois.Dtype() != HX_Float64) {
      std::printf("%s : rois must be float32 or float64!\n", name_.c_str());
      return false;
    }
    if (!CheckInputData(inputs, 0, sizeof(T), name_) || !CheckInputData(inputs, 1, rois.ElemSize(), name_)) {
      return false;
    }
    if (outputs.empty()) return CheckOutputShape(outputs, 0, {}, sizeof(T), name_);
    const std::vector<long>& os = outputs[0].Shape();
    if (os.size() != 4 || os[3] != fs[3]) {
      std::printf("%s : output %s needs the shape [R, out_h, out_w, %ld]!\n", name_.c_str(), ShapeText(os).c_str(),
                  fs[3]);
      return false;
    }
    if (!CheckOutputShape(outputs, 0, os, sizeof(T), name_)) return false;
    p.n = fs[0], p.h = fs[1], p.w = fs[2], p.c = fs[3];
    p.rois = os[0], p.out_h = os[1], p.out_w = os[2];
    if (!CheckRoiRows(rois, p.rois)) return false;
    if (outputs[0].Size() == 0) return true;
    const T* f = static_cast<const T*>(features.VirPtr());
    T* out = static_cast<T*>(outputs[0].VirPtr());
    if (rois.Dtype() == HX_Float32) return CheckAndAlign(p, f, static_cast<const float*>(rois.VirPtr()), out, name_);
    return CheckAndAlign(p, f, static_cast<const double*>(rois.VirPtr()), out, name_);
  }

 protected:
  bool ReadSampling(RoiAlignParams* p) const {
    return ReadAttribute(attrs_, "spatial_scale", &p->spatial_scale) &&
           ReadAttribute(attrs_, "sampling_ratio", &p->sampling_ratio) && ReadAttribute(attrs_, "aligned", &p->aligned);
  }

  bool ReadPooledSize(long* ph, long* pw) override {
    std::vector<long> size;
    if (!ReadAttribute(attrs_, "output_size", &size) || size.size() != 2 || size[0] < 0 || size[1] < 0) {
      std::printf("%s : attribute output_size (A) needs two non-negative entries!\n", name_.c_str());
      return false;
    }
    *ph = size[0];
    *pw = size[1];
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(ROIAlign, ROIAlignOpPlugin, ZN_TYPES_EIGHT, float)
