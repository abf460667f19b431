// Concat: joins two or more tensors along "axis", in input order. A
// one-dimensional output takes every input's elements whatever its rank.
// Each input is a window of the output; large outputs are copied in
// balanced pieces on the task pool of the first input's device.
#include <algorithm>

#include "cpu_op/move_op.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/window_copy.h"

namespace cpu_op {

// The extent input `shape` contributes along the axis of an output of
// out_rank dimensions: its element count for a one-dimensional output.
inline long ConcatExtent(const std::vector<long>& shape, long out_rank, long axis) {
  if (out_rank == 1) {
    long n = 1;
    for (long d : shape) n *= d;
    return n;
  }
  return shape[axis];
}

template <typename T>
class ConcatOpPlugin : public AttributedOpPlugin {
 public:
  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    long axis = 0;
    if (input_shapes.empty() || !ReadAttribute(attrs_, "axis", &axis)) return false;
    std::vector<long> shape = input_shapes[0];
    if (shape.size() < 2) shape = {0};
    const long rank = static_cast<long>(shape.size());
    long a = 0;
    if (!NormalizeAxis(axis, rank, name_, &a)) return false;
    long total = 0;
    for (const auto& s : input_shapes) {
      if (rank > 1 && static_cast<long>(s.size()) != rank) return false;
      total += ConcatExtent(s, rank, a);
    }
    shape[a] = total;
    output_shapes.assign(1, shape);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() < 2) return false;
    std::vector<std::vector<long>> shapes;
    for (const auto& t : inputs) shapes.push_back(t.Shape());
    return ShapeDerived(shapes, output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckInputsOutputs(inputs, 2, AT_LEAST, outputs, 1, name_)) return false;
    long axis = 0;
    if (!ReadAttribute(attrs_, "axis", &axis)) return false;
    const std::vector<long> out = outputs[0].Shape();
    const long r = static_cast<long>(out.size());
    long a = 0;
    if (!NormalizeAxis(axis, r, name_, &a)) return false;
    // Every input must fit the output in every dimension but the axis, and
    // the extents along the axis must add up to the output's.
    long total = 0;
    for (const auto& in : inputs) {
      if (!CheckElementSize(in, sizeof(T))) return false;
      const std::vector<long>& s = in.Shape();
      if (r > 1) {
        if (static_cast<long>(s.size()) != r) return false;
        for (long k = 0; k < r; ++k) {
          if (k != a && s[k] != out[k]) return false;
        }
      }
      total += ConcatExtent(s, r, a);
    }
    if (total != out[a]) {
      std::printf("%s : the inputs give %ld along axis %ld, the output has %ld!\n", name_.c_str(), total, a, out[a]);
      return false;
    }
    if (!CheckOutputShape(outputs[0], out, sizeof(T), name_)) return false;
    long outer = 1, inner = 1;
    for (long k = 0; k < a; ++k) outer *= out[k];
    for (long k = a + 1; k < r; ++k) inner *= out[k];
    char* dst = static_cast<char*>(outputs[0].VirPtr());
    const int64_t size = sizeof(T);
    // The windows go in output order: the outer rows are cut into bands, and
    // each band takes its rows of every input in turn, so that a piece of
    // the split writes one stretch of the output.
    const int64_t bands = std::min<int64_t>(outer, 64);
    std::vector<CopyWindow> windows;
    for (int64_t b = 0; b < bands; ++b) {
      const int64_t q0 = outer * b / bands, q1 = outer * (b + 1) / bands;
      int64_t offset = 0;  // where the input starts along the axis
      for (const auto& in : inputs) {
        const int64_t extent = ConcatExtent(in.Shape(), r, a);
        const int64_t row = extent * inner;
        if (in.Size() > 0) {
          windows.push_back({static_cast<const char*>(in.VirPtr()) + q0 * row * size,
                             dst + (q0 * total + offset) * inner * size, {q1 - q0, row}, {row, 1},
                             {total * inner, 1}});
        }
        offset += extent;
      }
    }
    // Split from 5,001 output elements on.
    CopyWindows(inputs[0].DeviceId(), sizeof(T), std::move(windows), kSplitThreshold + 1);
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Concat, ConcatOpPlugin, ZN_TYPES_CONCAT, float)
