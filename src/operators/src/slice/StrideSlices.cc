// StrideSlice and DynStrideSlice: every stride-th element of a range along
// chosen axes ("axes") of a tensor of rank 1 to 7. StrideSlice takes begin,
// end and stride from its attributes, DynStrideSlice from integer input
// tensors with every request (stride optional, 1s by default). The shape
// derivation checks the request and stores the slice state; Run slices with
// the state of the last derivation on the framework's strided-slice kernel.
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/run_helper.h"
#include "cpu_op/shape_helper.h"
#include "cpu_op/strided_slice.h"
#include "cpu_op/thread_pool_device.h"
#include "opregister/registry.h"

namespace cpu_op {

namespace {

// The slice state of the last successful derivation, with the rank it was
// derived for (-1: none yet).
struct DerivedSlice {
  StridedSliceState state;
  long rank = -1;
};

// Derives and, on success, replaces the stored state and output_shapes.
bool DeriveInto(const std::vector<long>& axes, const std::vector<long>& begin, const std::vector<long>& end,
                const std::vector<long>& strides, const std::vector<long>& in_shape, const std::string& name,
                DerivedSlice* derived, std::vector<std::vector<long>>& output_shapes) {
  StridedSliceState state;
  std::vector<long> out_shape;
  if (!DeriveStridedSlice(axes, begin, end, strides, in_shape, name, &state, &out_shape)) return false;
  derived->state = std::move(state);
  derived->rank = static_cast<long>(in_shape.size());
  output_shapes.assign(1, std::move(out_shape));
  return true;
}

// The Run steps after the input count check, shared by both operators.
template <typename T>
bool RunSlice(const DerivedSlice& derived, const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs,
              const std::string& name) {
  const Tensor& in = inputs[0];
  if (in.CheckEmpty()) return in.Size() == 0;
  const std::vector<long>& dims = in.Shape();
  const unsigned long r = dims.size();
  if (r < static_cast<unsigned long>(kMinSliceRank) || r > static_cast<unsigned long>(kMaxSliceRank)) {
    std::printf("No support dims: %lu\n", r);
    return false;
  }
  if (derived.rank != static_cast<long>(r)) {
    std::printf("%s : no slice was derived for an input of rank %lu!\n", name.c_str(), r);
    return false;
  }
  if (!CheckElementSize(in, sizeof(T))) return false;
  std::vector<long> extents;
  if (!StridedSliceExtents(dims, derived.state, &extents)) {
    std::printf("%s : the derived slice does not fit the input %s!\n", name.c_str(), ShapeText(dims).c_str());
    return false;
  }
  if (!CheckOutputShape(outputs, 0, extents, sizeof(T), name)) return false;
  return StridedSliceByRank(*GetEngineCPU(in.DeviceId()), in.VirPtr(), outputs[0].VirPtr(), sizeof(T), dims,
                            derived.state);
}

// An index input read as 64-bit values; other element types than int16,
// int32 and int64 are refused with a line.
bool ReadIndexTensor(const Tensor& t, const char* role, const std::string& name, std::vector<long>* values) {
  if (t.Dtype() != HX_Int16 && t.Dtype() != HX_Int32 && t.Dtype() != HX_Int64) {
    std::printf("%s : the %s tensor must be int16, int32 or int64, not type %d!\n", name.c_str(), role,
                static_cast<int>(t.Dtype()));
    return false;
  }
  Tensor2Vector(t, *values);
  return true;
}

}  // namespace

template <typename T>
class StrideSliceOpPlugin : public OpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>& config) override { return ParseOpConfig(config, name_, attrs_); }

  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    std::vector<long> axes, begin, end, stride;
    if (!ReadAttribute(attrs_, "axes", &axes) || !ReadAttribute(attrs_, "begin", &begin) ||
        !ReadAttribute(attrs_, "end", &end) || !ReadAttribute(attrs_, "stride", &stride)) {
      return false;
    }
    if (input_shapes.empty()) return false;
    return DeriveInto(axes, begin, end, stride, input_shapes[0], name_, &derived_, output_shapes);
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 1) return false;
    return ShapeDerived({inputs[0].Shape()}, output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    return RunSlice<T>(derived_, inputs, outputs, name_);
  }

 private:
  std::string name_;
  std::unordered_map<std::string, Value> attrs_;
  DerivedSlice derived_;
};

template <typename T>
class DynStrideSliceOpPlugin : public AttributedOpPlugin {
 public:

  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override {
    PrintNoStaticShapeRule("DynStrideSliceOpImpl param from tensor, can't shape derived!");
    return false;
  }

  // Inputs: data, begin, end and optionally stride; later inputs are ignored.
  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() < 3) return false;
    if (inputs[1].CheckEmpty() || inputs[2].CheckEmpty()) return false;
    if (inputs.size() > 3 && inputs[3].CheckEmpty()) return false;
    std::vector<long> axes, begin, end, stride;
    if (!ReadAxes(&axes)) return false;
    if (!ReadIndexTensor(inputs[1], "begin", name_, &begin) || !ReadIndexTensor(inputs[2], "end", name_, &end)) {
      return false;
    }
    if (inputs.size() > 3) {
      if (!ReadIndexTensor(inputs[3], "stride", name_, &stride)) return false;
    } else {
      stride.assign(begin.size(), 1);
    }
    return DeriveInto(axes, begin, end, stride, inputs[0].Shape(), name_, &derived_, output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 3, name_, AT_LEAST)) return false;
    return RunSlice<T>(derived_, inputs, outputs, name_);
  }

  void ReadRunAttributes() const override {
    std::vector<long> axes;
    static_cast<void>(ReadAxes(&axes));
  }

 private:
  bool ReadAxes(std::vector<long>* axes) const { return ReadAttribute(attrs_, "axes", axes); }

  DerivedSlice derived_;
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(StrideSlice, StrideSliceOpPlugin, ZN_TYPES_EIGHT, float)
ZN_REGISTER_OP_FAMILY(DynStrideSlice, DynStrideSliceOpPlugin, ZN_TYPES_EIGHT, float)
