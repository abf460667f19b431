// Transpose: the axes of one tensor reordered by "perm" (output axis k is
// input axis perm[k]). Ranks 2 to 8 go through the framework's shuffle on the
// compute pool of the input's device; ranks 0 and 1 have one order only and
// are copied.
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "cpu_op/op_registration.h"
#include "cpu_op/run_helper.h"
#include "cpu_op/shuffle.h"
#include "cpu_op/thread_pool_device.h"
#include "opregister/registry.h"

namespace cpu_op {

template <typename T>
class TransposeOpPlugin : public OpPlugin {
 public:
  bool ParserConfig(const std::vector<std::string>& config) override { return ParseOpConfig(config, name_, attrs_); }

  bool ShapeDerived(const std::vector<std::vector<long>>& input_shapes,
                    std::vector<std::vector<long>>& output_shapes) override {
    if (input_shapes.empty()) return false;
    std::vector<long> perm;
    if (!ReadPerm(input_shapes[0].size(), &perm)) return false;
    output_shapes.assign(1, Permuted(input_shapes[0], perm));
    return true;
  }

  bool DynamicShapeDerived(const std::vector<Tensor>& inputs, std::vector<std::vector<long>>& output_shapes) override {
    if (inputs.size() != 1) return false;
    return ShapeDerived({inputs[0].Shape()}, output_shapes);
  }

  bool Run(const std::vector<Tensor>& inputs, std::vector<Tensor>& outputs) override {
    if (!CheckTensorCount(inputs, 1, name_, EXACTLY)) return false;
    const Tensor& in = inputs[0];
    if (in.CheckEmpty()) return in.Size() == 0;
    const std::vector<long>& dims = in.Shape();
    std::vector<long> perm;
    if (!ReadPerm(dims.size(), &perm)) return false;
    if (!CheckElementSize(in, sizeof(T))) return false;
    if (!CheckOutputShape(outputs, 0, Permuted(dims, perm), sizeof(T), name_)) return false;
    if (dims.size() < static_cast<size_t>(kMinShuffleRank)) {
      std::memcpy(outputs[0].VirPtr(), in.VirPtr(), static_cast<size_t>(in.Bytes()));
      return true;
    }
    if (dims.size() > static_cast<size_t>(kMaxShuffleRank)) {
      std::printf("no suppert dim: %lu!\n", static_cast<unsigned long>(dims.size()));
      return false;
    }
    return ShuffleByRank(*GetEngineCPU(in.DeviceId()), in.VirPtr(), outputs[0].VirPtr(), sizeof(T), dims, perm);
  }

 private:
  static std::vector<long> Permuted(const std::vector<long>& dims, const std::vector<long>& perm) {
    std::vector<long> out(dims.size());
    for (size_t k = 0; k < dims.size(); ++k) out[k] = dims[static_cast<size_t>(perm[k])];
    return out;
  }

  // "perm" as a permutation of 0 .. rank - 1: a missing or mistyped
  // attribute fails silently; a list that is no permutation is reported.
  bool ReadPerm(size_t rank, std::vector<long>* perm) const {
    std::vector<long> p;
    if (!ReadAttribute(attrs_, "perm", &p)) return false;
    bool ok = p.size() == rank;
    std::vector<bool> seen(rank, false);
    for (size_t k = 0; ok && k < p.size(); ++k) {
      ok = p[k] >= 0 && p[k] < static_cast<long>(rank) && !seen[static_cast<size_t>(p[k])];
      if (ok) seen[static_cast<size_t>(p[k])] = true;
    }
    if (!ok) {
      std::printf("%s : perm %s is not a permutation of the %zu input axes!\n", name_.c_str(), ShapeText(p).c_str(),
                  rank);
      return false;
    }
    *perm = std::move(p);
    return true;
  }

  std::string name_;
  std::unordered_map<std::string, Value> attrs_;
};

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Transpose, TransposeOpPlugin, ZN_TYPES_EIGHT, float)
