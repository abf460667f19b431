// GatherNd: slices of params picked by index tuples along the last dimension
// of an int32 or int64 index tensor. A tuple of depth D addresses the slice
// params[i0, ..., i(D-1), :, ...]; the output is the indices shape without its
// last dimension followed by params' dimensions from D on. A tuple with a
// value outside [0, dimension) gives a row of zeros. Runs on the calling
// thread.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_op/index_reader.h"
#include "cpu_op/op_registration.h"
#include "cpu_op/run_helper.h"
#include "opregister/registry.h"

namespace cpu_op {

namespace {

// Tuple depths the kernel has a compiled row routine for.
constexpr long kMaxGatherNdDepth = 7;

// indices shape without its last entry, then params_shape[D:]; the shapes
// have been checked (CheckGatherNdShapes).
std::vector<long> InferOutputShape(const std::vector<long>& params_shape, const std::vector<long>& indices_shape) {
  const long depth = indices_shape.back();
  std::vector<long> out(indices_shape.begin(), indices_shape.end() - 1);
  out.insert(out.end(), params_shape.begin() + depth, params_shape.end());
  return out;
}

// The shapes a GatherNd call can serve: no negative dimension, indices of
// rank 1 or more, a depth from 0 to the params rank and below 8.
bool CheckGatherNdShapes(const std::vector<long>& params_shape, const std::vector<long>& indices_shape,
                         const std::string& name) {
  for (const auto* shape : {&params_shape, &indices_shape}) {
    for (long d : *shape) {
      if (d < 0) {
        std::printf("%s : dimension %ld is negative!\n", name.c_str(), d);
        return false;
      }
    }
  }
  if (indices_shape.empty()) {
    std::printf("%s : indices of rank 0 hold no index tuple!\n", name.c_str());
    return false;
  }
  const long depth = indices_shape.back();
  if (depth > static_cast<long>(params_shape.size())) {
    std::printf("%s : index depth %ld is above the params rank %zu!\n", name.c_str(), depth, params_shape.size());
    return false;
  }
  if (depth > kMaxGatherNdDepth) {
    std::printf("Only indices.shape[-1] values between 1 and 7 are currently supported.  Requested rank: %ld!\n",
                depth);
    return false;
  }
  return true;
}

// Output rows [0, rows): row k is the slice of slice_bytes that index tuple k
// (Depth values from k * Depth on) selects, or zeros when a value lies
// outside [0, dims[j]). Depth 0 selects the whole params for every row.
// Each value is read once; the depth is a compile-time constant so the tuple
// is read and checked without a loop over it at run time.
template <int Depth>
void GatherNdRows(const char* params, char* out, const IndexReader& indices, const long* dims, int64_t rows,
                  size_t slice_bytes) {
  if (slice_bytes == 0) return;
  for (int64_t k = 0; k < rows; ++k) {
    int64_t offset = 0;
    bool in_range = true;
    for (int j = 0; j < Depth; ++j) {
      const int64_t v = indices[k * Depth + j];
      if (v < 0 || v >= dims[j]) {
        in_range = false;
        break;
      }
      offset = offset * dims[j] + v;
    }
    char* row = out + static_cast<size_t>(k) * slice_bytes;
    if (in_range) {
      std::memcpy(row, params + static_cast<size_t>(offset) * slice_bytes, slice_bytes);
    } else {
      std::memset(row, 0, slice_bytes);
    }
  }
}

// The slice kernel: N rows of S elements of elem_size bytes, S the product of
// params_shape from the depth on. The shapes have been checked.
void GatherNdAccel(const void* params, void* out, const IndexReader& indices, long elem_size,
                   const std::vector<long>& params_shape, const std::vector<long>& indices_shape) {
  const long depth = indices_shape.back();
  int64_t rows = 1;
  for (size_t i = 0; i + 1 < indices_shape.size(); ++i) rows *= indices_shape[i];
  int64_t slice = 1;
  for (size_t i = static_cast<size_t>(depth); i < params_shape.size(); ++i) slice *= params_shape[i];
  const size_t slice_bytes = static_cast<size_t>(slice * elem_size);
  const char* p = static_cast<const char*>(params);
  char* o = static_cast<char*>(out);
  const long* dims = params_shape.data();
  switch (depth) {
    case 0: GatherNdRows<0>(p, o, indices, dims, rows, slice_bytes); break;
    case 1: GatherNdRows<1>(p, o, indices, dims, rows, slice_bytes); break;
    case 2: GatherNdRows<2>(p, o, indices, dims, rows, slice_bytes); break;
    case 3: GatherNdRows<3>(p, o, indices, dims, rows, slice_bytes); break;
    case 4: GatherNdRows<4>(p, o, indices, dims, rows, slice_bytes); break;
    case 5: GatherNdRows<5>(p, o, indices, dims, rows, slice_bytes); break;
    case 6: GatherNdRows<6>(p, o, indices, dims, rows, slice_bytes); break;
    case 7: GatherNdRows<7>(p, o, indices, dims, rows, slice_bytes); break;
    default: break;
  }
}

}  // namespace

template <typename T>
class GatherNdOpPlugin : public OpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>& config) override { return ParseOpConfig(config, name_, attrs_); }

  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    if (input_shapes.size() < 2) return false;
    if (!CheckGatherNdShapes(input_shapes[0], input_shapes[1], name_)) return false;
    output_shapes.assign(1, InferOutputShape(input_shapes[0], input_shapes[1]));
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 2) return false;
    if (!CheckIndexType(inputs[1], name_)) return false;
    return ShapeDerived({inputs[0].Shape(), inputs[1].Shape()}, output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 2, name_, EXACTLY)) return false;
    const Tensor& params = inputs[0];
    const Tensor& indices = inputs[1];
    if (params.Size() > 0 && params.VirPtr() == nullptr) return false;
    if (indices.Size() > 0 && indices.VirPtr() == nullptr) return false;
    if (!CheckIndexType(indices, name_)) return false;
    if (!CheckGatherNdShapes(params.Shape(), indices.Shape(), name_)) return false;
    if (!CheckElementSize(params, sizeof(T))) return false;
    if (!CheckOutputShape(outputs, 0, InferOutputShape(params.Shape(), indices.Shape()), sizeof(T), name_)) {
      return false;
    }
    if (outputs[0].Size() == 0) return true;
    GatherNdAccel(params.VirPtr(), outputs[0].VirPtr(), IndexReader(indices), sizeof(T), params.Shape(),
                  indices.Shape());
    return true;
  }

 private:
  std::string name_;
  std::unordered_map<std::string, Value> attrs_;
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(GatherNd, GatherNdOpPlugin, ZN_TYPES_EIGHT, float)
