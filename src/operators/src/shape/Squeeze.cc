// Squeeze: removes dimensions of size 1, all of them or those listed in
// "axis" (negative entries count from the end; other entries are ignored).
#include <algorithm>

#include "cpu_op/op_registration.h"
#include "cpu_op/reshape_copy.h"

namespace cpu_op {

class SqueezeOpPlugin : public ShapeRuleOpPlugin {
 public:
  SqueezeOpPlugin() : ShapeRuleOpPlugin(1) {}

  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    if (in_shapes.empty()) return false;
    const std::vector<long>& in = in_shapes[0];
    const long rank = static_cast<long>(in.size());
    std::vector<long> axes;
    if (attrs_.find("axis") != attrs_.end() && !ReadAttribute(attrs_, "axis", &axes)) return false;
    for (long& a : axes) {
      if (a < 0) a += rank;
    }
    std::vector<long> out;
    for (long i = 0; i < rank; ++i) {
      const bool listed = axes.empty() || std::find(axes.begin(), axes.end(), i) != axes.end();
      if (in[i] != 1 || !listed) out.push_back(in[i]);
    }
    out_shapes.assign(1, out);
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    std::vector<long> shape;
    return DeriveForRun(inputs, &shape) && CopyReshaped(inputs, outputs, shape, false, name_);
  }
};

ZN_OP_KEY(SqueezeOpPluginCreator, "Squeeze", SqueezeOpPlugin)

}  // namespace cpu_op
