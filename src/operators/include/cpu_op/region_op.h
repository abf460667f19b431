// The frame of the region-alignment operators (ROIAlign, ROIAlignRotated):
// the output shape (the features' [N, H, W, C] with N replaced by the rois'
// dimension 0 and H, W by the pooled size) and the checks of Run on the
// features and the rois' rows.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cpu_op/op_checks.h"

namespace cpu_op {

class RegionOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    long ph = 0, pw = 0;
    if (!ReadPooledSize(&ph, &pw)) return false;
    if (in_shapes.size() < 2 || in_shapes[0].size() != 4 || in_shapes[1].empty()) {
      std::printf("%s : features [N, H, W, C] and rois [R, %d] are needed!\n", name_.c_str(), row_values_);
      return false;
    }
    std::vector<long> s = in_shapes[0];
    s[0] = in_shapes[1][0];
    s[1] = ph;
    s[2] = pw;
    long count = 0;
    if (!ShapeCount(s, &count)) return false;
    out_shapes.assign(1, s);
    return true;
  }

  // Features with data; rois with data, or without elements and [0, ...].
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 2 || inputs[0].CheckEmpty()) return false;
    const Tensor& rois = inputs[1];
    if (rois.CheckEmpty() && rois.Size() != 0) return false;
    if (rois.Size() == 0 && (rois.Shape().empty() || rois.Shape()[0] != 0)) return false;
    return ShapeDerived({inputs[0].Shape(), rois.Shape()}, out_shapes);
  }

 protected:
  explicit RegionOpPlugin(int row_values) : row_values_(row_values) {}

  // The pooled height and width from the attributes (non-negative); prints
  // what is missing.
  virtual bool ReadPooledSize(long* ph, long* pw) = 0;

  // Features [N, H, W, C] with N, H and W at least 1 (every sample then has
  // a pixel to read).
  bool CheckFeatures(const Tensor& features) const {
    const std::vector<long>& fs = features.Shape();
    if (fs.size() == 4 && fs[0] >= 1 && fs[1] >= 1 && fs[2] >= 1) return true;
    std::printf("%s : features %s need the shape [N, H, W, C] with N, H and W at least 1!\n", name_.c_str(),
                ShapeText(fs).c_str());
    return false;
  }

  // The rois hold a row for each of the output's boxes.
  bool CheckRoiRows(const Tensor& rois, long boxes) const {
    if (rois.Size() / row_values_ >= boxes) return true;
    std::printf("%s : %ld boxes need %ld rois values, the rois hold %ld!\n", name_.c_str(), boxes,
                row_values_ * boxes, rois.Size());
    return false;
  }

 private:
  int row_values_;
};

}  // namespace cpu_op
