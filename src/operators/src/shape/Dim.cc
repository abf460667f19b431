// Dim: the size of dimension "axis" of input 0 as a rank-0 int64, -1 when the
// input has no such dimension. A negative axis counts from the end, as often
// as needed.
#include <cstring>

#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

class DimOpPlugin : public ShapeRuleOpPlugin {
 public:
  DimOpPlugin() : ShapeRuleOpPlugin(1) {}

  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>& out_shapes) override {
    out_shapes.assign(1, std::vector<long>{});
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    long axis = 0;
    if (!ReadAxis(&axis)) return false;
    if (!CheckOutputShape(outputs, 0, {}, sizeof(int64_t), name_)) return false;
    const std::vector<long>& shape = inputs[0].Shape();
    const long rank = static_cast<long>(shape.size());
    if (rank > 0 && axis < 0) axis = rank - 1 - (-(axis + 1)) % rank;  // every negative axis lands in [0, rank)
    const int64_t size = (axis >= 0 && axis < rank) ? shape[axis] : -1;
    std::memcpy(outputs[0].VirPtr(), &size, sizeof(size));
    return true;
  }

  void ReadRunAttributes() const override {
    long axis = 0;
    static_cast<void>(ReadAxis(&axis));
  }

 private:
  bool ReadAxis(long* axis) const { return ReadAttribute(attrs_, "axis", axis); }
};

ZN_OP_KEY(DimOpPluginCreator, "Dim", DimOpPlugin)

}  // namespace cpu_op
