// Fill: a tensor of the shape held in input 0 (int16, int32 or int64
// elements, read flat), every element set to element 0 of input 1. The value
// is taken as the bits of a T, without conversion from input 1's own type.
#include <cstring>

#include "cpu_op/fill.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

template <typename T>
class FillOpPlugin : public DataShapeOpPlugin {
 public:
  FillOpPlugin() : DataShapeOpPlugin(2, {0, 1}, "FillOpImpl not support ShapeDerived") {}

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    std::vector<long> shape;
    if (!DeriveForRun(inputs, &shape)) return false;
    const Tensor& value = inputs[1];
    if (value.Bytes() < static_cast<long>(sizeof(T))) {
      std::printf("%s : input 1 holds no %zu-byte value!\n", name_.c_str(), sizeof(T));
      return false;
    }
    if (!CheckOutputShape(outputs, 0, shape, sizeof(T), name_)) return false;
    T v;
    std::memcpy(&v, value.VirPtr(), sizeof(T));
    FillChunked(inputs[0].DeviceId(), static_cast<T*>(outputs[0].VirPtr()), outputs[0].Size(), v);
    return true;
  }

 protected:
  // The dimensions held in input 0; negative ones are refused.
  bool DeriveFromData(const std::vector<Tensor>& inputs, std::vector<long>* shape) override {
    if (!ReadIntegerTensor(inputs[0], shape)) return false;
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
