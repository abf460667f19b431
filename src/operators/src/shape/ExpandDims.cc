// ExpandDims: a dimension of size 1 inserted before position "axis", which
// lies in [-R-1, R] (a negative axis counts from the end; -1 appends).
#include "cpu_op/op_registration.h"
#include "cpu_op/reshape_copy.h"

namespace cpu_op {

class ExpandDimsOpPlugin : public ShapeRuleOpPlugin {
 public:
  ExpandDimsOpPlugin() : ShapeRuleOpPlugin(1) {}

  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    if (in_shapes.empty()) return false;
    long axis = 0;
    if (!ReadAttribute(attrs_, "axis", &axis)) return false;
    std::vector<long> out = in_shapes[0];
    if (!NormalizeAxis(axis, static_cast<long>(out.size()) + 1, name_, &axis)) return false;
    out.insert(out.begin() + axis, 1L);
    out_shapes.assign(1, out);
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    std::vector<long> shape;
    return DeriveForRun(inputs, &shape) && CopyReshaped(inputs, outputs, shape, false, name_);
  }
};

ZN_OP_KEY(ExpandDimsOpPluginCreator, "ExpandDims", ExpandDimsOpPlugin)

}  // namespace cpu_op
