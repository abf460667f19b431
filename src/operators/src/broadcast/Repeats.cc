// DynRepeat: repeat-interleave by the counts held in input 1. With "axis"
// every index along the axis is repeated by one common count or by its own
// count; without it the input is read flat and every element is repeated by
// the first count. DynamicShapeDerived keeps the counts and the axis for the
// Run that follows it.
#include <algorithm>
#include <cstdio>

#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/shape_helper.h"

namespace cpu_op {

// The repeat-interleave shape rule over checked counts (see DynRepeat):
// false (with a line) for an axis outside the rank, a negative count, a count
// list along an axis that is neither one count nor one per index, and sizes
// beyond 63 bits.
bool RepeatInterleaveShapeHelper(bool has_axis, const std::vector<long>& in_shape, const std::vector<long>& repeats,
                                 std::vector<long>& out_shape, long axis, const std::string& name) {
  for (long c : repeats) {
    if (c < 0) {
      std::printf("%s : repeat count %ld is refused!\n", name.c_str(), c);
      return false;
    }
  }
  if (repeats.empty()) {
    std::printf("%s : no repeat count!\n", name.c_str());
    return false;
  }
  const long rank = static_cast<long>(in_shape.size());
  long count = 0;
  if (!ShapeCount(in_shape, &count)) return false;
  if (!has_axis) {
    long n = 0;
    if (__builtin_mul_overflow(count, repeats[0], &n)) return false;
    out_shape.assign(1, n);
    return true;
  }
  if (axis < 0 || axis >= rank) {
    std::printf("%s : axis %ld is out of range for rank %ld!\n", name.c_str(), axis, rank);
    return false;
  }
  const long dim = in_shape[axis];
  long size = 0;
  if (repeats.size() == 1) {
    if (__builtin_mul_overflow(dim, repeats[0], &size)) return false;
  } else if (static_cast<long>(repeats.size()) == dim) {
    for (long c : repeats) {
      if (__builtin_add_overflow(size, c, &size)) return false;
    }
  } else {
    std::printf("%s : %zu repeat counts for a dimension of %ld!\n", name.c_str(), repeats.size(), dim);
    return false;
  }
  out_shape = in_shape;
  out_shape[axis] = size;
  return ShapeCount(out_shape, &count);
}

template <typename T>
class DynRepeatOpPlugin : public DataShapeOpPlugin {
 public:
  DynRepeatOpPlugin() : DataShapeOpPlugin(2, {1}, "DynRepeatOpPlugin not support ShapeDerived") {}

  void ReadRunAttributes() const override {
    long axis = 0;
    static_cast<void>(ReadAxis(&axis));
  }

 protected:
  bool ReadAxis(long* axis) const { return ReadAttribute(attrs_, "axis", axis); }

  // Keeps the counts, the axis flag and the axis for the Run that follows.
  bool DeriveFromData(const std::vector<Tensor>& inputs, std::vector<long>* shape) override {
    std::vector<long> repeats;
    if (!ReadIntegerTensor(inputs[1], &repeats)) return false;
    const bool has_axis = attrs_.find("axis") != attrs_.end();
    long axis = axis_;
    if (has_axis) {
      if (!ReadAxis(&axis)) return false;
      if (axis < 0) axis += static_cast<long>(inputs[0].Shape().size());
    }
    if (!RepeatInterleaveShapeHelper(has_axis, inputs[0].Shape(), repeats, *shape, axis, name_)) return false;
    repeats_ = std::move(repeats);
    has_axis_ = has_axis;
    axis_ = axis;
    return true;
  }

 public:
  // Works from the counts and axis of the last successful DynamicShapeDerived.
  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    if (repeats_.empty()) {
      std::printf("%s : Run before a successful DynamicShapeDerived!\n", name_.c_str());
      return false;
    }
    const Tensor& in = inputs[0];
    std::vector<long> out_shape;
    if (!RepeatInterleaveShapeHelper(has_axis_, in.Shape(), repeats_, out_shape, axis_, name_)) return false;
    if (!CheckInputData(inputs, 0, sizeof(T), name_) || !CheckOutputShape(outputs, 0, out_shape, sizeof(T), name_)) {
      return false;
    }
    if (in.Size() == 0 || outputs[0].Size() == 0) return true;
    const T* src = static_cast<const T*>(in.VirPtr());
    T* dst = static_cast<T*>(outputs[0].VirPtr());
    if (!has_axis_) {
      const long r = repeats_[0];
      for (long k = 0; k < in.Size(); ++k) std::fill(dst + k * r, dst + (k + 1) * r, src[k]);
      return true;
    }
    long outer = 0, inner = 0;
    SplitShapeWithAxis(in.Shape(), axis_, outer, inner);
    const long dim = in.Shape()[axis_];
    const long odim = out_shape[axis_];
    for (long o = 0; o < outer; ++o) {
      const T* slab = src + o * dim * inner;
      T* out = dst + o * odim * inner;
      long q = 0;
      for (long j = 0; j < dim; ++j) {
        const long r = repeats_.size() == 1 ? repeats_[0] : repeats_[j];
        // Slice j stands r times in a row; inner elements are contiguous.
        for (long t = 0; t < r; ++t, ++q) std::copy(slab + j * inner, slab + (j + 1) * inner, out + q * inner);
      }
    }
    return true;
  }

 private:
  long axis_ = -1;
  bool has_axis_ = false;
  std::vector<long> repeats_;
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(DynRepeat, DynRepeatOpPlugin, ZN_TYPES_EIGHT, float)
