// Where: the coordinates of the true (non-zero) bytes of one tensor of rank 1
// to 6, one int32 row [n, r] per true element in row-major order. The row
// count depends on the data, so only the dynamic derivation gives a shape.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_op/op_registration.h"
#include "cpu_op/run_helper.h"
#include "opregister/registry.h"

namespace cpu_op {

namespace {

constexpr size_t kMaxWhereRank = 6;

int64_t CountTrue(const unsigned char* bytes, int64_t n) {
  int64_t count = 0;
  for (int64_t i = 0; i < n; ++i) count += bytes[i] != 0;
  return count;
}

}  // namespace

class WhereOpPlugin : public OpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>& config) override { return ParseOpConfig(config, name_, attrs_); }

  bool ShapeDerived(const std::vector<std::vector<long>>&, std::vector<std::vector<long>>&) override {
    PrintNoStaticShapeRule("WhereOp output dim 0 from tensor cannot shape derived!");
    return false;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 1) return false;
    const Tensor& in = inputs[0];
    // The row count is read from the data: elements without data give none.
    if (in.Size() > 0 && in.VirPtr() == nullptr) return false;
    if (!CheckElementSize(in, 1)) return false;
    const int64_t n = in.Size() == 0 ? 0 : CountTrue(static_cast<const unsigned char*>(in.VirPtr()), in.Size());
    output_shapes.assign(1, {static_cast<long>(n), static_cast<long>(in.Shape().size())});
    return true;
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    const Tensor& in = inputs[0];
    if (in.CheckEmpty()) return in.Size() == 0;
    const std::vector<long>& dims = in.Shape();
    const size_t r = dims.size();
    if (r < 1 || r > kMaxWhereRank) {
      std::printf("unsupported dims: %lu\n", static_cast<unsigned long>(r));
      return false;
    }
    if (!CheckElementSize(in, 1)) return false;
    const unsigned char* bytes = static_cast<const unsigned char*>(in.VirPtr());
    const int64_t total = in.Size();
    const int64_t n = CountTrue(bytes, total);
    // Rows of at least r int32 columns, at least one row per true element;
    // surplus rows and columns keep what they held.
    if (outputs.empty()) {
      std::printf("%s should take at least 1 output tensors! The current output is 0 tensors\n", name_.c_str());
      return false;
    }
    const Tensor& out = outputs[0];
    if (!CheckElementSize(out, sizeof(int32_t))) return false;
    if (out.Shape().size() != 2 || out.Shape()[0] < n || out.Shape()[1] < static_cast<long>(r) ||
        (n > 0 && out.VirPtr() == nullptr)) {
      std::printf("%s : output %s cannot hold %ld rows of %zu coordinates!\n", name_.c_str(),
                  ShapeText(out.Shape()).c_str(), static_cast<long>(n), r);
      return false;
    }
    const int64_t columns = out.Shape()[1];
    int32_t* row = static_cast<int32_t*>(out.VirPtr());
    // The coordinates of position p, advanced like an odometer.
    std::vector<long> coord(r, 0);
    for (int64_t p = 0; p < total; ++p) {
      if (bytes[p] != 0) {
        for (size_t d = 0; d < r; ++d) row[d] = static_cast<int32_t>(coord[d]);
        row += columns;
      }
      for (size_t d = r; d-- > 0;) {
        if (++coord[d] < dims[d]) break;
        coord[d] = 0;
      }
    }
    return true;
  }

 private:
  std::string name_;
  std::unordered_map<std::string, Value> attrs_;
};

ZN_OP_KEY(WhereOpPluginCreator, "Where", WhereOpPlugin)

}  // namespace cpu_op
