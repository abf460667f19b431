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
  if (*ho < 0 || *wo < 0) {
    std::printf("%s : output size %ld x %ld is refused!\n", name.c_str(), *ho, *wo);
    return false;
  }
  *found = true;
  return true;
}

}  // namespace cpu_op
