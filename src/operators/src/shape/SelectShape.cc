// SelectShape: the indices of input 1 (int32 or int64, a scalar or a list)
// into dimension "axis" of input 0, negative ones counted from the end, in a
// tensor of ones of input 0's rank with the index count at the axis.
#include <cstdint>

#include "cpu_op/index_reader.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

class SelectShapeOpPlugin : public ShapeRuleOpPlugin {
 public:
  SelectShapeOpPlugin() : ShapeRuleOpPlugin(2) {}

  // Refuses (with a line) a rank-0 input 0, an axis outside [-r, r), index
  // shapes of rank above 1 and index types other than int32 and int64.
  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes, std::vector<std::vector<long>>& out_shapes) override {
    if (in_shapes.size() < 2) return false;
    long axis = 0;
    if (!ReadAttribute(attrs_, "axis", &axis)) return false;
    const long rank = static_cast<long>(in_shapes[0].size());
    if (rank == 0) {
      std::printf("%s : input 0 has rank 0!\n", name_.c_str());
      return false;
    }
    if (!NormalizeAxis(axis, rank, name_, &axis)) return false;
    if (in_shapes[1].size() > 1) {
      std::printf("%s : indices of rank %zu are refused!\n", name_.c_str(), in_shapes[1].size());
      return false;
    }
    axis_ = axis;
    std::vector<long> out(static_cast<size_t>(rank), 1L);
    out[axis] = in_shapes[1].empty() ? 1 : in_shapes[1][0];
    out_shapes.assign(1, out);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 2 || inputs[1].CheckEmpty()) return false;
    if (!IndexReader(inputs[1]).Valid()) {
      std::printf("%s : indices of element type %d are refused!\n", name_.c_str(), static_cast<int>(inputs[1].Dtype()));
      return false;
    }
    return ShapeRuleOpPlugin::DynamicShapeDerived(inputs, out_shapes);
  }

  // Indices are judged in full 64 bits. At the first index out of range the
  // line is printed and false returned; the indices before it are written.
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    std::vector<long> shape;
    if (!DeriveForRun(inputs, &shape)) return false;
    const Tensor& indices = inputs[1];
    const bool wide = indices.Dtype() == HX_Int64;
    if (!CheckOutputShape(outputs, 0, shape, wide ? 8 : 4, name_)) return false;
    const IndexReader reader(indices);
    const long n = inputs[0].Shape()[axis_];
    void* out = outputs[0].VirPtr();
    for (int64_t i = 0; i < reader.Count(); ++i) {
      int64_t position = 0;
      if (!NormalizeIndex(reader[i], n, &position)) {
        std::printf("Index %ld is out of bounds for dimension %ld with size %ld!\n", static_cast<long>(reader[i]), axis_,
                    n);
        return false;
      }
      if (wide) {
        static_cast<int64_t*>(out)[i] = position;
      } else {
        static_cast<int32_t*>(out)[i] = static_cast<int32_t>(position);
      }
    }
    return true;
  }

 private:
  long axis_ = 0;
};

ZN_OP_KEY(SelectShapeOpPluginCreator, "SelectShape", SelectShapeOpPlugin)

}  // namespace cpu_op
