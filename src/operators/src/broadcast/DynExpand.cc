// DynExpand: input 0 broadcast to the shape held in input 1 (int16, int32 or
// int64 elements, read flat), under Expand's shape rule.
#include "cpu_op/ExpandHelper.h"

namespace cpu_op {

template <typename T>
class DynExpandOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override {
    std::printf("DynExpandOpImpl not support ShapeDerived\n");
    return false;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 2 || inputs[1].CheckEmpty()) return false;
    std::vector<long> out;
    if (!Derive(inputs, &out)) return false;
    out_shapes.assign(1, out);
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    std::vector<long> target;
    if (!Derive(inputs, &target)) return false;
    return ExpandInto<T>(inputs, outputs, target, false, name_);
  }

 private:
  bool Derive(const std::vector<Tensor>& inputs, std::vector<long>* out) const {
    std::vector<long> size;
    if (!ReadIntegerTensor(inputs[1], &size)) return false;
    return ExpandShapeRule(size, inputs[0].Shape(), out, name_);
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(DynExpand, DynExpandOpPlugin, ZN_TYPES_EIGHT, float)
