// Shape: the dimensions of input 0 as a 1-D tensor, int64 when "dtype" is 5
// (HX_Int64), else int32 (each dimension's low 32 bits).
#include <cstdint>

#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

// Turns the input's shape, not its element data, into the output. The shape rule needs only the
// input's rank, while Run reads the element width from the attributes and fills in one value per
// dimension.
class ShapeOpPlugin : public ShapeRuleOpPlugin {
 public:
  ShapeOpPlugin() : ShapeRuleOpPlugin(1) {}

  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    if (in_shapes.empty()) return false;
    // An input of shape {2, 3, 4} gives {3}; a rank-0 input gives {0}, and Run's loop then writes
    // nothing.
    out_shapes.assign(1, std::vector<long>{static_cast<long>(in_shapes[0].size())});
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    long dtype = 0;
    if (!ReadDtype(&dtype)) return false;
    const std::vector<long>& shape = inputs[0].Shape();
    const bool wide = dtype == HX_Int64;
    // The loop below writes through an untyped pointer, so the element count and width must be
    // checked first.
    if (!CheckOutputShape(outputs, 0, {static_cast<long>(shape.size())}, wide ? 8 : 4, name_)) return false;
    void* out = outputs[0].VirPtr();
    for (size_t i = 0; i < shape.size(); ++i) {
      if (wide) {
        static_cast<int64_t*>(out)[i] = shape[i];
      } else {
        // A dimension of 4294967301 (2^32 + 5) is stored as 5.
        static_cast<int32_t*>(out)[i] = static_cast<int32_t>(static_cast<uint32_t>(shape[i]));
      }
    }
    return true;
  }

  void ReadRunAttributes() const override {
    long dtype = 0;
    static_cast<void>(ReadDtype(&dtype));
  }

 private:
  bool ReadDtype(long* dtype) const { return ReadAttribute(attrs_, "dtype", dtype); }
};

ZN_OP_KEY(ShapeOpPluginCreator, "Shape", ShapeOpPlugin)

}  // namespace cpu_op
