// Gather: whole slices of the data along one axis ("axis", negative counts
// from the end) picked by an int32 or int64 index tensor whose dimensions take
// the axis's place in the output. Slices are copied as bytes on the calling
// thread, one contiguous block each.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_op/index_reader.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/run_helper.h"
#include "cpu_op/shape_helper.h"
#include "opregister/registry.h"

namespace cpu_op {

namespace {

// The data shape with the axis replaced by the whole indices shape; the axis
// lies in [0, rank of data).
std::vector<long> InferOutputShape(const std::vector<long>& data_shape, const std::vector<long>& indices_shape,
                                   long axis) {
  std::vector<long> out(data_shape.begin(), data_shape.begin() + axis);
  out.insert(out.end(), indices_shape.begin(), indices_shape.end());
  out.insert(out.end(), data_shape.begin() + axis + 1, data_shape.end());
  return out;
}

bool HasNegative(const std::vector<long>& shape) {
  for (long d : shape) {
    if (d < 0) return true;
  }
  return false;
}

}  // namespace

template <typename T>
class GatherOpPlugin : public OpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>& config) override { return ParseOpConfig(config, name_, attrs_); }

  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    if (input_shapes.size() < 2) return false;
    long axis = 0;
    if (!ReadAxis(input_shapes[0], &axis)) return false;
    if (HasNegative(input_shapes[0]) || HasNegative(input_shapes[1])) return false;
    output_shapes.assign(1, InferOutputShape(input_shapes[0], input_shapes[1], axis));
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 2) return false;
    if (!CheckIndexType(inputs[1], name_)) return false;
    return ShapeDerived({inputs[0].Shape(), inputs[1].Shape()}, output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    const Tensor& data = inputs[0];
    const Tensor& indices = inputs[1];
    if (data.Size() > 0 && data.VirPtr() == nullptr) return false;
    if (indices.Size() > 0 && indices.VirPtr() == nullptr) return false;
    // No index selects nothing: the output has no elements either.
    if (indices.Size() == 0) return true;
    long axis = 0;
    if (!ReadAxis(data.Shape(), &axis)) return false;
    if (!CheckIndexType(indices, name_)) return false;
    const IndexReader reader(indices);
    if (!CheckElementSize(data, sizeof(T))) return false;
    if (!CheckOutputShape(outputs, 0, InferOutputShape(data.Shape(), indices.Shape(), axis), sizeof(T), name_)) {
      return false;
    }
    long outer = 0;
    long inner = 0;
    SplitShapeWithAxis(data.Shape(), axis, outer, inner);
    if (outer == 0 || inner == 0) return true;
    const int64_t limit = data.Shape()[static_cast<size_t>(axis)];
    const int64_t n = reader.Count();
    // Every index is judged before anything is written: a refused call
    // leaves the output as it was.
    int64_t position = 0;
    for (int64_t j = 0; j < n; ++j) {
      if (!NormalizeIndex(reader[j], limit, &position)) {
        std::printf("Index out of bounds! index: %ld, limit: %ld!\n", static_cast<long>(reader[j]),
                    static_cast<long>(limit - 1));
        return false;
      }
    }
    const T* src = static_cast<const T*>(data.VirPtr());
    T* dst = static_cast<T*>(outputs[0].VirPtr());
    const size_t slice_bytes = static_cast<size_t>(inner) * sizeof(T);
    for (int64_t o = 0; o < outer; ++o) {
      const T* row = src + o * limit * inner;
      for (int64_t j = 0; j < n; ++j) {
        NormalizeIndex(reader[j], limit, &position);
        if (inner == 1) {
          *dst = row[position];
        } else {
          std::memcpy(dst, row + position * inner, slice_bytes);
        }
        dst += inner;
      }
    }
    return true;
  }

 private:
  // "axis" as an integer with the rank added once when negative; it must
  // then name a dimension of the data, so rank-0 data is refused.
  bool ReadAxis(const std::vector<long>& data_shape, long* axis) const {
    long a = 0;
    if (!ReadAttribute(attrs_, "axis", &a)) return false;
    const long rank = static_cast<long>(data_shape.size());
    const long normalized = a < 0 ? a + rank : a;
    if (normalized < 0 || normalized >= rank) {
      std::printf("gather input shape size(%lu) and axis(%ld) settings parameter conflicted!\n",
                  static_cast<unsigned long>(rank), a);
      return false;
    }
    *axis = normalized;
    return true;
  }

  std::string name_;
  std::unordered_map<std::string, Value> attrs_;
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Gather, GatherOpPlugin, ZN_TYPES_EIGHT, float)
