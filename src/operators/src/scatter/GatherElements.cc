// GatherElements: output[p] = data[p with its axis coordinate replaced by
// indices[p]] for every position p of the indices (numpy's
// take_along_axis). Data and indices have the same rank; off the axis no
// indices dim exceeds the data's. Index values in [-dim, -1] count from the
// end; others outside [0, dim) are reported and fail the run. Elements move
// as whole values, bit for bit.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cpu_op/ThreadPool.h"
#include "cpu_op/index_reader.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/shape_helper.h"

namespace cpu_op {

namespace {

// The shapes a call can serve: data of rank 1 or more, indices of the same
// rank with no dim above the data's except on the axis, no negative dim.
bool CheckGatherElementsShapes(const std::vector<long>& data, const std::vector<long>& indices, long axis,
                               const std::string& name) {
  long count = 0;
  bool ok = data.size() == indices.size() && ShapeCount(data, &count) && ShapeCount(indices, &count);
  for (size_t d = 0; ok && d < data.size(); ++d) ok = static_cast<long>(d) == axis || indices[d] <= data[d];
  if (!ok) {
    std::printf("%s : indices shape %s does not fit data shape %s on axis %ld!\n", name.c_str(),
                ShapeText(indices).c_str(), ShapeText(data).c_str(), axis);
  }
  return ok;
}

// Output positions [begin, end). An odometer over the output coordinates
// keeps the data offset of every coordinate but the axis's, so no position
// is divided out per element. False when an index value lies outside
// [-dim, dim): that element is reported and left as it was.
template <typename T>
bool GatherRange(const T* data, T* out, const IndexReader& indices, const std::vector<long>& out_shape,
                 const std::vector<long>& data_strides, long axis, long dim, int64_t begin, int64_t end) {
  const auto rank = static_cast<long>(out_shape.size());
  const std::vector<long> out_strides = ComputeStrides(out_shape);
  std::vector<long> pos = GetPositionFromIndex(begin, out_shape, out_strides);
  int64_t base = 0;
  for (long d = 0; d < rank; ++d) {
    if (d != axis) base += pos[d] * data_strides[d];
  }
  const int64_t axis_stride = data_strides[axis];
  bool ok = true;
  for (int64_t a = begin; a < end; ++a) {
    int64_t v = 0;
    if (NormalizeIndex(indices[a], dim, &v)) {
      out[a] = data[base + v * axis_stride];
    } else {
      std::printf("Fatal Error: index out of range with axis = %ld and dim value = %ld  while dim size = %ld\n", axis,
                  static_cast<long>(indices[a]), dim);
      ok = false;
    }
    for (long d = rank - 1; d >= 0; --d) {
      ++pos[d];
      if (d != axis) base += data_strides[d];
      if (pos[d] < out_shape[d] || d == 0) break;
      if (d != axis) base -= pos[d] * data_strides[d];
      pos[d] = 0;
    }
  }
  return ok;
}

}  // namespace

template <typename T>
class GatherElementsOpPlugin : public ShapeRuleOpPlugin {
 public:
  GatherElementsOpPlugin() : ShapeRuleOpPlugin(2) {}

  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes,
                    std::vector<std::vector<long>>& out_shapes) override {
    long axis = 0;
    if (in_shapes.size() < 2 || !ReadAxis(in_shapes[0], &axis)) return false;
    if (!CheckGatherElementsShapes(in_shapes[0], in_shapes[1], axis, name_)) return false;
    out_shapes.assign(1, in_shapes[1]);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    return inputs.size() == 2 && CheckIndexType(inputs[1], name_) &&
           ShapeRuleOpPlugin::DynamicShapeDerived(inputs, out_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    const Tensor& data = inputs[0];
    const Tensor& indices = inputs[1];
    if (data.Size() > 0 && data.VirPtr() == nullptr) return false;
    if (indices.CheckEmpty()) return indices.Size() == 0;
    // Data without elements still meets every check: indices that fit its
    // shape and hold values then select along an axis of extent 0, so each
    // of them is reported and the run fails.
    long axis = 0;
    if (!ReadAxis(data.Shape(), &axis) || !CheckIndexType(indices, name_)) return false;
    if (!CheckGatherElementsShapes(data.Shape(), indices.Shape(), axis, name_)) return false;
    if (!CheckElementSize(data, sizeof(T)) || !CheckOutputShape(outputs, 0, indices.Shape(), sizeof(T), name_)) {
      return false;
    }
    const IndexReader reader(indices);
    const T* src = static_cast<const T*>(data.VirPtr());
    T* dst = static_cast<T*>(outputs[0].VirPtr());
    const std::vector<long> data_strides = ComputeStrides(data.Shape());
    const long dim = data.Shape()[static_cast<size_t>(axis)];
    std::atomic<bool> ok{true};
    RunChunks(data.DeviceId(), indices.Size(), [&](int64_t begin, int64_t end) {
      if (!GatherRange(src, dst, reader, indices.Shape(), data_strides, axis, dim, begin, end)) ok = false;
    });
    return ok;
  }

 private:
  // "axis", with the data rank added once when negative, in [0, rank).
  bool ReadAxis(const std::vector<long>& data_shape, long* axis) const {
    long a = 0;
    return ReadAttribute(attrs_, "axis", &a) && NormalizeAxis(a, static_cast<long>(data_shape.size()), name_, axis);
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(GatherElements, GatherElementsOpPlugin, ZN_TYPES_EIGHT, float)
