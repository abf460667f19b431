// ScatterNd: a copy of the data in which the slices that index tuples name
// are replaced by slices of the updates. Indices of rank q (1 to 6) hold
// tuples of depth D along their last dim (for q = 1 the one value is a tuple
// of depth 1); tuple P, counted row-major over the other indices dims, names
// the slice data[t0, ..., t(D-1), ...] and receives update slice P. Every
// tuple is range-checked before anything is written; where tuples repeat, the
// last one in row-major order wins on every path. Elements move as bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cpu_op/ThreadPool.h"
#include "cpu_op/fill.h"
#include "cpu_op/index_reader.h"
#include "cpu_op/op_checks.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/shape_helper.h"

namespace cpu_op {

namespace {

constexpr size_t kMaxScatterIndicesRank = 6;

// The placement of a call: one destination element offset per tuple, and the
// slice every tuple copies (slice elements, contiguous in updates from
// tuple * slice).
struct ScatterPlan {
  int64_t depth = 0;
  int64_t tuples = 0;
  int64_t slice = 0;
};

// The shapes a call can serve. q = 1: one value, one tuple of depth 1, whose
// slice is the whole updates tensor (rank 1 or more, no more elements than
// one data slice along dim 0). q = 2 .. 6: depth D = the last indices dim,
// 1 .. data rank; updates are the indices dims but the last followed by the
// data dims from D on.
bool PlanScatter(const std::vector<long>& data, const std::vector<long>& indices, const std::vector<long>& updates,
                 const std::string& name, ScatterPlan* plan) {
  long count = 0;
  if (!ShapeCount(data, &count) || !ShapeCount(indices, &count) || !ShapeCount(updates, &count)) {
    std::printf("%s : a dimension is negative or the shapes are too large!\n", name.c_str());
    return false;
  }
  const size_t q = indices.size();
  if (q == 0 || q > kMaxScatterIndicesRank) {
    std::printf("%s : indices of rank %zu are not supported (1 to %zu)!\n", name.c_str(), q, kMaxScatterIndicesRank);
    return false;
  }
  if (data.empty()) {
    std::printf("%s : data of rank 0 has no slice to replace!\n", name.c_str());
    return false;
  }
  long data_slice = 1;
  if (q == 1) {
    long update_count = 0;
    ShapeCount(updates, &update_count);
    ShapeCount(std::vector<long>(data.begin() + 1, data.end()), &data_slice);
    if (indices[0] != 1 || updates.empty() || update_count > data_slice) {
      std::printf("%s : rank-1 indices %s take one value and updates %s of at most %ld elements!\n", name.c_str(),
                  ShapeText(indices).c_str(), ShapeText(updates).c_str(), data_slice);
      return false;
    }
    *plan = {1, 1, update_count};
    return true;
  }
  const long depth = indices.back();
  std::vector<long> want(indices.begin(), indices.end() - 1);
  if (depth >= 1 && depth <= static_cast<long>(data.size())) want.insert(want.end(), data.begin() + depth, data.end());
  if (depth < 1 || depth > static_cast<long>(data.size()) || updates != want) {
    std::printf("%s : indices %s and updates %s do not fit data %s!\n", name.c_str(), ShapeText(indices).c_str(),
                ShapeText(updates).c_str(), ShapeText(data).c_str());
    return false;
  }
  ShapeCount(std::vector<long>(data.begin() + depth, data.end()), &data_slice);
  long tuples = 0;
  ShapeCount(std::vector<long>(indices.begin(), indices.end() - 1), &tuples);
  *plan = {depth, tuples, data_slice};
  return true;
}

// The destination element offset of every tuple; false (with the tuple
// printed) when a component lies outside [0, dim).
bool TupleOffsets(const IndexReader& indices, const std::vector<long>& data, const ScatterPlan& plan,
                  const std::string& name, std::vector<int64_t>* offsets) {
  const std::vector<long> strides = ComputeStrides(data);
  offsets->resize(static_cast<size_t>(plan.tuples));
  for (int64_t t = 0; t < plan.tuples; ++t) {
    int64_t offset = 0;
    for (int64_t c = 0; c < plan.depth; ++c) {
      const int64_t v = indices[t * plan.depth + c];
      if (v < 0 || v >= data[static_cast<size_t>(c)]) {
        std::printf("%s : index %ld of tuple %ld is out of range for dim %ld of size %ld!\n", name.c_str(),
                    static_cast<long>(v), static_cast<long>(t), static_cast<long>(c), data[static_cast<size_t>(c)]);
        return false;
      }
      offset += v * strides[static_cast<size_t>(c)];
    }
    (*offsets)[static_cast<size_t>(t)] = offset;
  }
  return true;
}

// Drops every tuple that a later tuple overwrites (marks it -1), so that the
// remaining ones name disjoint slices and may be placed in any order.
void KeepLastWriters(std::vector<int64_t>* offsets) {
  std::vector<int64_t> order(offsets->size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int64_t>(i);
  std::stable_sort(order.begin(), order.end(), [offsets](int64_t a, int64_t b) { return (*offsets)[a] < (*offsets)[b]; });
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    if ((*offsets)[order[i]] == (*offsets)[order[i + 1]]) (*offsets)[order[i]] = -1;
  }
}

}  // namespace

template <typename T>
class ScatterNdOpPlugin : public ShapeRuleOpPlugin {
 public:
  ScatterNdOpPlugin() : ShapeRuleOpPlugin(3) {}

  bool ShapeDerived(const std::vector<std::vector<long>>& in_shapes,
                    std::vector<std::vector<long>>& out_shapes) override {
    ScatterPlan plan;
    if (in_shapes.size() != 3 || !PlanScatter(in_shapes[0], in_shapes[1], in_shapes[2], name_, &plan)) return false;
    out_shapes.assign(1, in_shapes[0]);
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& out_shapes) override {
    return inputs.size() == 3 && CheckIndexType(inputs[1], name_) &&
           ShapeRuleOpPlugin::DynamicShapeDerived(inputs, out_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 3, name_, EXACTLY)) return false;
    const Tensor& data = inputs[0];
    const Tensor& indices = inputs[1];
    const Tensor& updates = inputs[2];
    if (indices.Size() > 0 && (indices.VirPtr() == nullptr || data.CheckEmpty() || updates.CheckEmpty())) {
      return false;
    }
    if (data.CheckEmpty()) return data.Size() == 0;
    ScatterPlan plan;
    if (!CheckIndexType(indices, name_) || !PlanScatter(data.Shape(), indices.Shape(), updates.Shape(), name_, &plan)) {
      return false;
    }
    if (!CheckElementSize(data, sizeof(T)) || !CheckElementSize(updates, sizeof(T)) ||
        !CheckOutputShape(outputs, 0, data.Shape(), sizeof(T), name_)) {
      return false;
    }
    std::vector<int64_t> offsets;
    if (!TupleOffsets(IndexReader(indices), data.Shape(), plan, name_, &offsets)) return false;
    T* out = static_cast<T*>(outputs[0].VirPtr());
    const T* src = static_cast<const T*>(updates.VirPtr());
    const int device = data.DeviceId();
    if (out != data.VirPtr()) CopyChunked(device, out, data.VirPtr(), data.Size(), sizeof(T));
    // Small outputs are placed in tuple order on this thread; large ones in
    // chunks of tuples once the overwritten tuples are dropped.
    const bool split = data.Size() >= kSplitThreshold;
    if (split) KeepLastWriters(&offsets);
    const size_t slice_bytes = static_cast<size_t>(plan.slice) * sizeof(T);
    RunChunks(
        device, plan.tuples,
        [&](int64_t begin, int64_t end) {
          for (int64_t t = begin; t < end; ++t) {
            const int64_t offset = offsets[static_cast<size_t>(t)];
            if (offset >= 0) std::memcpy(out + offset, src + t * plan.slice, slice_bytes);
          }
        },
        split ? 1 : INT64_MAX);
    return true;
  }
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(ScatterNd, ScatterNdOpPlugin, ZN_TYPES_EIGHT, float)
