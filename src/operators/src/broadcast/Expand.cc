// Expand: input 0 broadcast to the shape of the attribute "size" (-1 keeps
// the input's size), aligned at the last dimension.
#include "cpu_op/ExpandHelper.h"

namespace cpu_op {

template <typename T>
class ExpandOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    std::vector<long> size, out;
    if (in_shapes.empty() || !ReadAttribute(attrs_, "size", &size)) return false;
    if (!ExpandShapeRule(size, in_shapes[0], &out, name_)) return false;
    out_shapes.assign(1, out);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 1) return false;
    return ShapeDerived({inputs[0].Shape()}, out_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    std::vector<std::vector<long>> target;
    if (!ShapeDerived({inputs[0].Shape()}, target)) return false;
    return ExpandInto<T>(inputs, outputs, target[0], false, name_);
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Expand, ExpandOpPlugin, ZN_TYPES_EIGHT, float)
