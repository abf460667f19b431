// DynTile: Tile with the counts held in input 1 (int16, int32 or int64
// elements, read flat).
#include "cpu_op/ExpandHelper.h"

namespace cpu_op {

template <typename T>
class DynTileOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override {
    std::printf("DynTileOpImpl not support ShapeDerived\n");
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
    return ExpandInto<T>(inputs, outputs, target, true, name_);
  }

 private:
  bool Derive(const std::vector<Tensor>& inputs, std::vector<long>* out) const {
    std::vector<long> repeats;
    if (!ReadIntegerTensor(inputs[1], &repeats)) return false;
    return TileShapeHelper(inputs[0].Shape(), repeats, *out, name_);
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(DynTile, DynTileOpPlugin, ZN_TYPES_EIGHT, float)
