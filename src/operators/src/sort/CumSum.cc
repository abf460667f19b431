// CumSum: the inclusive running sum along "axis", from position 0 upwards.
// Every line is summed in a double; each partial sum is stored as the die
// converts a double to the element type (zn::DieCast: narrow integers keep
// the low bits of a saturated 32-bit value, int32 and int64 saturate, floats
// round), while the running sum itself goes on unconverted.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/die_arith.h"
#include "cpu_op/axis_lines.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

namespace {

// Lines (o, i) for o in [ob, oe), i in [ib, ie); the lines of one outer
// slice advance together row by row, so the inner positions are read and
// written contiguously. Each line's additions keep their order.
template <typename T>
void CumSumLines(const T* in, T* out, const AxisLines& g, int64_t ob, int64_t oe, int64_t ib, int64_t ie) {
  const int64_t n = g.length;
  if (g.inner == 1) {
    for (int64_t o = ob; o < oe; ++o) {
      double sum = 0.0;
      for (int64_t j = o * n; j < (o + 1) * n; ++j) {
        sum += static_cast<double>(in[j]);
        out[j] = zn::DieCast<T>(sum);
      }
    }
    return;
  }
  const int64_t width = ie - ib;
  std::vector<double> sums(static_cast<size_t>(width));
  for (int64_t o = ob; o < oe; ++o) {
    std::fill(sums.begin(), sums.end(), 0.0);
    for (int64_t j = 0; j < n; ++j) {
      const int64_t row = (o * n + j) * g.inner + ib;
      for (int64_t i = 0; i < width; ++i) {
        sums[i] += static_cast<double>(in[row + i]);
        out[row + i] = zn::DieCast<T>(sums[i]);
      }
    }
  }
}

}  // namespace

template <typename T>
class CumSumOpPlugin : public ShapeRuleOpPlugin {
 public:
  CumSumOpPlugin() : ShapeRuleOpPlugin(1) {}

  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes,
                    std::vector<std::vector<long>>& out_shapes) override {
    if (in_shapes.empty()) return false;
    out_shapes.assign(1, in_shapes[0]);
    return true;
  }

  void ReadRunAttributes() const override {
    long axis = 0;
    static_cast<void>(ReadLinesAxis(attrs_, &axis));
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    const Tensor& in = inputs[0];
    if (in.CheckEmpty()) return in.Size() == 0;
    AxisLines lines;
    if (!ReadAxisLines(attrs_, in.Shape(), name_, &lines)) return false;
    if (!CheckElementSize(in, sizeof(T))) return false;
    if (!CheckOutputShape(outputs, 0, in.Shape(), sizeof(T), name_)) return false;
    const T* src = static_cast<const T*>(in.VirPtr());
    T* dst = static_cast<T*>(outputs[0].VirPtr());
    RunAxisLines(in.DeviceId(), lines, [&](int64_t ob, int64_t oe, int64_t ib, int64_t ie) {
      CumSumLines(src, dst, lines, ob, oe, ib, ie);
    });
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(CumSum, CumSumOpPlugin, ZN_TYPES_EIGHT, float)
