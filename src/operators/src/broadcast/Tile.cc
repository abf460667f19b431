// Tile: the whole input repeated along each dimension by the counts of the
// attribute "repeats", aligned at the last dimension.
#include "cpu_op/ExpandHelper.h"

namespace cpu_op {

template <typename T>
class TileOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    std::vector<long> repeats, out;
    if (in_shapes.empty() || !ReadAttribute(attrs_, "repeats", &repeats)) return false;
    if (!TileShapeHelper(in_shapes[0], repeats, out, name_)) return false;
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
    return ExpandInto<T>(inputs, outputs, target[0], true, name_);
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Tile, TileOpPlugin, ZN_TYPES_EIGHT, float)
