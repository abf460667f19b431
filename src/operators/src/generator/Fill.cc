// Fill: a tensor of the shape held in input 0 (int16, int32 or int64
// elements, read flat), every element set to element 0 of input 1. The value
// is taken as the bits of a T, without conversion from input 1's own type.
#include <cstring>

#include "cpu_op/fill.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

template <typename T>
class FillOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override {
    std::printf("FillOpImpl not support ShapeDerived\n");
    return false;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    if (inputs.size() != 2 || inputs[0].CheckEmpty() || inputs[1].CheckEmpty()) return false;
    std::vector<long> shape;
    if (!Derive(inputs[0], &shape)) return false;
    out_shapes.assign(1, shape);
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    std::vector<long> shape;
    if (inputs[0].CheckEmpty() || !Derive(inputs[0], &shape)) return false;
    const Tensor& value = inputs[1];
    if (value.CheckEmpty() || value.Bytes() < static_cast<long>(sizeof(T))) {
      std::printf("%s : input 1 holds no %zu-byte value!\n", name_.c_str(), sizeof(T));
      return false;
    }
    if (!CheckOutputShape(outputs, 0, shape, sizeof(T), name_)) return false;
    T v;
    std::memcpy(&v, value.VirPtr(), sizeof(T));
    FillChunked(inputs[0].DeviceId(), static_cast<T*>(outputs[0].VirPtr()), outputs[0].Size(), v);
    return true;
  }

 private:
  bool Derive(const Tensor& shape_tensor, std::vector<long>* shape) const {
    if (!ReadIntegerTensor(shape_tensor, shape)) return false;
    long count = 0;
    if (!ShapeCount(*shape, &count)) {
      std::printf("%s : shape %s is refused!\n", name_.c_str(), ShapeText(*shape).c_str());
      return false;
    }
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Fill, FillOpPlugin, ZN_TYPES_EIGHT, float)
