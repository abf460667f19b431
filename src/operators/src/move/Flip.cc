// Flip: reverses the dimensions listed in "axes" (a dimension named several
// times is reversed once). The input is read as one window whose flipped
// dimensions start at their last index and step backwards.
#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/shape_helper.h"
#include "cpu_op/window_copy.h"

namespace cpu_op {

template <typename T>
class FlipOpPlugin : public SameShapeOpPlugin {
 public:
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    const SingleInputStep step = CheckSameShapeRun(inputs, outputs, name_, sizeof(T));
    if (step != SingleInputStep::kRun) return step == SingleInputStep::kNothing;
    const Tensor& in = inputs[0];
    const std::vector<long>& shape = in.Shape();
    std::vector<long> axes;
    if (!ReadAxes(&axes)) return false;
    const long rank = static_cast<long>(shape.size());
    std::vector<bool> flipped(shape.size(), false);
    for (long axis : axes) {
      long a = 0;
      if (!NormalizeAxis(axis, rank, name_, &a)) return false;
      flipped[a] = true;
    }
    const std::vector<long> strides = ComputeStrides(shape);
    CopyWindow window{nullptr, outputs[0].VirPtr(), {shape.begin(), shape.end()}, {}, {strides.begin(), strides.end()}};
    int64_t first = 0;
    for (long k = 0; k < rank; ++k) {
      window.src_strides.push_back(flipped[k] ? -strides[k] : strides[k]);
      if (flipped[k]) first += (shape[k] - 1) * strides[k];
    }
    window.src = static_cast<const T*>(in.VirPtr()) + first;
    CopyWindows(in.DeviceId(), sizeof(T), {window});
    return true;
  }

  void ReadRunAttributes() const override {
    std::vector<long> axes;
    static_cast<void>(ReadAxes(&axes));
  }

 private:
  bool ReadAxes(std::vector<long>* axes) const { return ReadAttribute(this->attrs_, "axes", axes); }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Flip, FlipOpPlugin, ZN_TYPES_EIGHT, float)
