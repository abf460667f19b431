// Crop: drops crop_size[2j] elements at the front and crop_size[2j + 1] at
// the back of dimension axes[j]; the kept block is one window of the input.
#include <cstdio>

#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/shape_helper.h"
#include "cpu_op/window_copy.h"

namespace cpu_op {

// The copy walks at most this many dimensions.
constexpr long kMaxCropRank = 7;

template <typename T>
class CropOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    std::vector<long> starts, shape;
    if (input_shapes.empty() || !Window(input_shapes[0], &starts, &shape)) return false;
    output_shapes.assign(1, shape);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 1) return false;
    return ShapeDerived({inputs[0].Shape()}, output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    const SingleInputStep step = CheckSingleInputRun(inputs, outputs, name_, sizeof(T), sizeof(T), false, 0);
    if (step != SingleInputStep::kRun) return step == SingleInputStep::kNothing;
    const Tensor& in = inputs[0];
    std::vector<long> starts, shape;
    if (!Window(in.Shape(), &starts, &shape)) return false;
    if (!CheckOutputShape(outputs[0], shape, sizeof(T), name_)) return false;
    const std::vector<long> strides = ComputeStrides(in.Shape());
    int64_t first = 0;
    for (size_t k = 0; k < starts.size(); ++k) first += starts[k] * strides[k];
    CopyWindow window{static_cast<const T*>(in.VirPtr()) + first, outputs[0].VirPtr(),
                      {shape.begin(), shape.end()}, {strides.begin(), strides.end()}, {}};
    const std::vector<long> out_strides = ComputeStrides(shape);
    window.dst_strides.assign(out_strides.begin(), out_strides.end());
    CopyWindows(in.DeviceId(), sizeof(T), {window});
    return true;
  }

 private:
  // The front count of every dimension and the kept extents. Refused (with a
  // line): more than seven dimensions, an axis out of range or named twice,
  // fewer than two counts per axis, a negative count, front + back beyond
  // the extent.
  bool Window(const std::vector<long>& in_shape, std::vector<long>* starts, std::vector<long>* shape) const {
    std::vector<long> axes, sizes;
    if (!ReadAttribute(attrs_, "axes", &axes) || !ReadAttribute(attrs_, "crop_size", &sizes)) return false;
    const long rank = static_cast<long>(in_shape.size());
    if (rank > kMaxCropRank) {
      std::printf("%s : %ld dimensions, at most %ld can be cropped!\n", name_.c_str(), rank, kMaxCropRank);
      return false;
    }
    if (sizes.size() < 2 * axes.size()) {
      std::printf("%s : crop_size needs two counts per axis!\n", name_.c_str());
      return false;
    }
    *shape = in_shape;
    starts->assign(in_shape.size(), 0);
    std::vector<bool> named(in_shape.size(), false);
    for (size_t j = 0; j < axes.size(); ++j) {
      long a = 0;
      if (!NormalizeAxis(axes[j], rank, name_, &a)) return false;
      const long front = sizes[2 * j], back = sizes[2 * j + 1];
      if (named[a] || front < 0 || back < 0 || front > in_shape[a] || back > in_shape[a] - front) {
        std::printf("%s : axis %ld named twice or cropped by %ld and %ld of %ld!\n", name_.c_str(), axes[j], front,
                    back, in_shape[a]);
        return false;
      }
      named[a] = true;
      (*starts)[a] = front;
      (*shape)[a] = in_shape[a] - front - back;
    }
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Crop, CropOpPlugin, ZN_TYPES_EIGHT, float)
