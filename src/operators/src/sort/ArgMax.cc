// ArgMax: the position of the largest element along "axis" for every other
// coordinate, as int32 for every element type. The comparison is strict, so
// the first of equal maxima wins, and an ordered float comparison never takes
// a NaN as a new maximum (a NaN at position 0 stays the answer).
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "cpu_op/axis_lines.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"

namespace cpu_op {

namespace {

// Lines (o, i) for o in [ob, oe), i in [ib, ie). The lines of one outer slice
// are walked together, row by row along the axis, so that the inner positions
// are read contiguously; best holds the running maxima of those lines.
template <typename T>
void ArgMaxLines(const T* in, int32_t* out, const AxisLines& g, int64_t ob, int64_t oe, int64_t ib, int64_t ie) {
  const int64_t n = g.length;
  if (g.inner == 1) {
    for (int64_t o = ob; o < oe; ++o) {
      const T* line = in + o * n;
      T best = line[0];
      int32_t index = 0;
      for (int64_t j = 1; j < n; ++j) {
        if (line[j] > best) {
          best = line[j];
          index = static_cast<int32_t>(j);
        }
      }
      out[o] = index;
    }
    return;
  }
  const int64_t width = ie - ib;
  std::vector<T> best(static_cast<size_t>(width));
  for (int64_t o = ob; o < oe; ++o) {
    const T* block = in + o * n * g.inner + ib;
    int32_t* indices = out + o * g.inner + ib;
    for (int64_t i = 0; i < width; ++i) {
      best[i] = block[i];
      indices[i] = 0;
    }
    for (int64_t j = 1; j < n; ++j) {
      const T* row = block + j * g.inner;
      for (int64_t i = 0; i < width; ++i) {
        if (row[i] > best[i]) {
          best[i] = row[i];
          indices[i] = static_cast<int32_t>(j);
        }
      }
    }
  }
}

}  // namespace

template <typename T>
class ArgMaxOpPlugin : public ShapeRuleOpPlugin {
 public:
  ArgMaxOpPlugin() : ShapeRuleOpPlugin(1) {}

  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes,
                    std::vector<std::vector<long>>& out_shapes) override {
    if (in_shapes.empty()) return false;
    std::vector<long> shape;
    AxisLines lines;
    if (!Derive(in_shapes[0], &shape, &lines)) return false;
    out_shapes.assign(1, shape);
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    const Tensor& in = inputs[0];
    if (in.CheckEmpty()) return false;
    std::vector<long> shape;
    AxisLines lines;
    if (!Derive(in.Shape(), &shape, &lines)) return false;
    if (!CheckElementSize(in, sizeof(T))) return false;
    if (!CheckOutputShape(outputs, 0, shape, sizeof(int32_t), name_)) return false;
    const T* src = static_cast<const T*>(in.VirPtr());
    int32_t* dst = static_cast<int32_t*>(outputs[0].VirPtr());
    RunAxisLines(in.DeviceId(), lines, [&](int64_t ob, int64_t oe, int64_t ib, int64_t ie) {
      ArgMaxLines(src, dst, lines, ob, oe, ib, ie);
    });
    return true;
  }

 private:
  // The output shape: the input's with the axis kept at 1 ("keepdims" true)
  // or taken out. Positions are written as int32, so an axis longer than
  // INT32_MAX is refused.
  bool Derive(const std::vector<long>& in_shape, std::vector<long>* shape, AxisLines* lines) const {
    bool keepdims = false;
    long count = 0;
    if (!ReadAttribute(attrs_, "keepdims", &keepdims) || !ReadAxisLines(attrs_, in_shape, name_, lines)) return false;
    if (!ShapeCount(in_shape, &count) || lines->length > std::numeric_limits<int32_t>::max()) {
      std::printf("%s : input shape %s is not supported!\n", name_.c_str(), ShapeText(in_shape).c_str());
      return false;
    }
    *shape = in_shape;
    if (keepdims) {
      (*shape)[static_cast<size_t>(lines->axis)] = 1;
    } else {
      shape->erase(shape->begin() + lines->axis);
    }
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(ArgMax, ArgMaxOpPlugin, ZN_TYPES_EIGHT, float)
