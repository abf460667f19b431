// Chunk: "num" pieces along "axis" whose extents differ by at most one, the
// longer ones first.
#include <cstdio>

#include "cpu_op/op_registration.h"
#include "cpu_op/piece_split.h"

namespace cpu_op {

struct ChunkPieces {
  static bool Derive(const std::unordered_map<std::string, Value>& attrs, const std::string& name, long extent,
                     std::vector<long>* pieces) {
    long num = 0;
    if (!ReadAttribute(attrs, "num", &num)) return false;
    if (num <= 0) {
      std::printf("%s : chunk count %ld must be 1 or more!\n", name.c_str(), num);
      return false;
    }
    const long q = extent / num, rem = extent % num;
    for (long i = 0; i < num; ++i) pieces->push_back(i < rem ? q + 1 : q);
    return true;
  }
};

template <typename T>
using ChunkOpPlugin = PieceSplitOpPlugin<T, ChunkPieces>;

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Chunk, ChunkOpPlugin, ZN_TYPES_EIGHT, float)
