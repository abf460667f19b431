// The frame of Split and Chunk: ShapeDerived normalises "axis", asks the
// operator for the extents of the pieces and keeps axis, pieces and the input
// shape; Run cuts an input of exactly that shape into its outputs along the
// kept axis on the calling thread (never the task pool).
#pragma once

#include <string>
#include <vector>

#include "cpu_op/move_op.h"
#include "cpu_op/window_copy.h"

namespace cpu_op {

// Derive(attrs, name, extent, &pieces) of a policy fills the extents of the
// pieces along the axis, or returns false (its message printed).
template <typename T, typename Pieces>
class PieceSplitOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    derived_ = false;
    long axis = 0;
    if (input_shapes.empty() || !ReadAttribute(attrs_, "axis", &axis)) return false;
    const std::vector<long>& shape = input_shapes[0];
    if (!NormalizeAxis(axis, static_cast<long>(shape.size()), name_, &axis_)) return false;
    std::vector<long> pieces;
    if (!Pieces::Derive(attrs_, name_, shape[axis_], &pieces)) return false;
    std::vector<std::vector<long>> shapes;
    for (long p : pieces) {
      shapes.push_back(shape);
      shapes.back()[axis_] = p;
    }
    input_shape_ = shape;
    piece_shapes_ = shapes;
    derived_ = true;
    output_shapes = std::move(shapes);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 1) return false;
    return ShapeDerived({inputs[0].Shape()}, output_shapes);
  }

  // The outputs given (at most one per piece) must have the derived shapes;
  // piece j starts along the axis where the pieces before it end.
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    const Tensor& in = inputs[0];
    if (in.Size() == 0) return true;
    if (in.VirPtr() == nullptr || !CheckElementSize(in, sizeof(T))) return false;
    if (!derived_ || in.Shape() != input_shape_) {
      std::printf("%s : the input's shape is not the one the pieces were derived for!\n", name_.c_str());
      return false;
    }
    if (outputs.size() > piece_shapes_.size()) {
      std::printf("%s : %zu outputs for %zu pieces!\n", name_.c_str(), outputs.size(), piece_shapes_.size());
      return false;
    }
    for (size_t j = 0; j < outputs.size(); ++j) {
      if (!CheckOutputShape(outputs[j], piece_shapes_[j], sizeof(T), name_)) return false;
    }
    const long rank = static_cast<long>(input_shape_.size());
    long outer = 1, inner = 1;
    for (long k = 0; k < axis_; ++k) outer *= input_shape_[k];
    for (long k = axis_ + 1; k < rank; ++k) inner *= input_shape_[k];
    const int64_t extent = input_shape_[axis_];
    const char* src = static_cast<const char*>(in.VirPtr());
    std::vector<CopyWindow> windows;
    int64_t offset = 0;
    for (size_t j = 0; j < outputs.size(); ++j) {
      const int64_t row = piece_shapes_[j][axis_] * inner;
      if (outputs[j].Size() > 0) {
        windows.push_back({src + offset * inner * static_cast<int64_t>(sizeof(T)), outputs[j].VirPtr(), {outer, row},
                           {extent * inner, 1}, {row, 1}});
      }
      offset += piece_shapes_[j][axis_];
    }
    CopyWindows(in.DeviceId(), sizeof(T), std::move(windows), kNeverSplit);
    return true;
  }

 private:
  bool derived_ = false;
  long axis_ = 0;
  std::vector<long> input_shape_;
  std::vector<std::vector<long>> piece_shapes_;
};

}  // namespace cpu_op
