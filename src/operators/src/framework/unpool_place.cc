#include "cpu_op/unpool_place.h"

#include <cstdio>

#include "cpu_op/run_helper.h"

namespace cpu_op {

bool UnpoolOutputSize(const std::unordered_map<std::string, Value>& attrs, const std::vector<Tensor>& inputs,
                      const std::string& name, bool* found, long* ho, long* wo) {
  *found = false;
  if (attrs.find("output_size") != attrs.end()) {
    std::vector<long> size;
    if (!ReadAttribute(attrs, "output_size", &size) || size.size() < 2) {
      std::printf("%s : output_size must hold two integers!\n", name.c_str());
      return false;
    }
    *ho = size[0];
    *wo = size[1];
  } else if (inputs.size() >= 3 && !inputs[2].CheckEmpty()) {
    const Tensor& t = inputs[2];
    if (t.Dtype() != HX_Int64 || t.Size() < 2) {
      std::printf("%s : input 2 must hold two int64 values!\n", name.c_str());
      return false;
    }
    *ho = static_cast<const int64_t*>(t.VirPtr())[0];
    *wo = static_cast<const int64_t*>(t.VirPtr())[1];
  } else {
    return true;
  }
  long cells = 0;
  if (*ho < 0 || *wo < 0 || __builtin_mul_overflow(*ho, *wo, &cells)) {
    std::printf("%s : output size %ld x %ld is refused!\n", name.c_str(), *ho, *wo);
    return false;
  }
  *found = true;
  return true;
}

bool UnpoolOpPlugin::CheckRank(const std::vector<long>& shape) const {
  if (shape.size() == 4) return true;
  std::printf("%s first input tensor should be 4D yet shape.size = %ld!\n", tag_, static_cast<long>(shape.size()));
  return false;
}

bool UnpoolOpPlugin::ShapeDerived(const std::vector<std::vector<long>>& in_shapes,
                                  std::vector<std::vector<long>>& out_shapes) {
  if (in_shapes.empty() || !CheckRank(in_shapes[0])) return false;
  if (attrs_.find("output_size") == attrs_.end()) {
    PrintNoStaticShapeRule((std::string(tag_) + " output_size from tensor, can't shape derived!").c_str());
    return false;
  }
  bool found = false;
  long ho = 0, wo = 0;
  if (!UnpoolOutputSize(attrs_, {}, name_, &found, &ho, &wo)) return false;
  const std::vector<long>& s = in_shapes[0];
  out_shapes.assign(1, std::vector<long>{s[0], ho, wo, s[3]});
  return true;
}

bool UnpoolOpPlugin::DynamicShapeDerived(const std::vector<Tensor>& inputs,
                                         std::vector<std::vector<long>>& out_shapes) {
  if (inputs.size() < 2 || inputs[0].CheckEmpty() || inputs[1].CheckEmpty()) return false;
  if (!CheckRank(inputs[0].Shape())) return false;
  bool found = false;
  long ho = 0, wo = 0;
  if (!UnpoolOutputSize(attrs_, inputs, name_, &found, &ho, &wo) || !found) return false;
  const std::vector<long>& s = inputs[0].Shape();
  out_shapes.assign(1, std::vector<long>{s[0], ho, wo, s[3]});
  return true;
}

bool UnpoolOpPlugin::RunPlane(const std::vector<Tensor>& inputs, const std::vector<Tensor>& outputs, long* ho,
                              long* wo) const {
  bool found = false;
  if (!UnpoolOutputSize(attrs_, inputs, name_, &found, ho, wo)) return false;
  if (!found) {
    const bool has = !outputs.empty() && outputs[0].Shape().size() == 4;
    *ho = has ? outputs[0].Shape()[1] : 0;
    *wo = has ? outputs[0].Shape()[2] : 0;
  }
  return true;
}

}  // namespace cpu_op
