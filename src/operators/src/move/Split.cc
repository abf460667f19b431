// Split: "num" equal pieces along "axis" (the extent must divide), or, when
// "num" is absent, the listed "sizes" (non-negative, adding up to at most the
// extent; positions past their sum are not copied).
#include <cstdio>

#include "cpu_op/op_registration.h"
#include "cpu_op/piece_split.h"

namespace cpu_op {

struct SplitPieces {
  static bool Derive(const std::unordered_map<std::string, Value>& attrs, const std::string& name, long extent,
                     std::vector<long>* pieces) {
    if (attrs.count("num") != 0) {
      long num = 0;
      if (!ReadAttribute(attrs, "num", &num)) return false;
      if (num <= 0 || extent % num != 0) {
        std::printf("SplitOpImpl num param error! input_shape[axis] : %ld, num: %ld.\n", extent, num);
        return false;
      }
      if (extent > 0) pieces->assign(static_cast<size_t>(num), extent / num);
      return true;
    }
    std::vector<long> sizes;
    if (!ReadAttribute(attrs, "sizes", &sizes)) return false;
    long sum = 0;
    for (long s : sizes) {
      if (s < 0 || s > extent - sum) {
        std::printf("%s : split sizes must be 0 or more and add up to at most %ld!\n", name.c_str(), extent);
        return false;
      }
      sum += s;
    }
    *pieces = sizes;
    return true;
  }
};

template <typename T>
using SplitOpPlugin = PieceSplitOpPlugin<T, SplitPieces>;

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Split, SplitOpPlugin, ZN_TYPES_EIGHT, float)
