// ExpandAs: input 0 broadcast to the shape of input 1.
#include "cpu_op/ExpandHelper.h"

namespace cpu_op {

template <typename T>
class ExpandAsOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    if (in_shapes.size() < 2) return false;
    out_shapes.assign(1, in_shapes[1]);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 2) return false;
    return ShapeDerived({inputs[0].Shape(), inputs[1].Shape()}, out_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    if (!BroadcastsTo(inputs[0].Shape(), inputs[1].Shape())) {
      std::printf("%s : input %s does not broadcast to %s!\n", name_.c_str(), ShapeText(inputs[0].Shape()).c_str(),
                  ShapeText(inputs[1].Shape()).c_str());
      return false;
    }
    return ExpandInto<T>(inputs, outputs, inputs[1].Shape(), false, name_);
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(ExpandAs, ExpandAsOpPlugin, ZN_TYPES_EIGHT, float)
