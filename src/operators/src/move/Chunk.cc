// Chunk: "num" pieces along "axis" whose extents differ by at most one, the
// longer ones first.
#include <cstdio>

#include "cpu_op/op_registration.h"
#include "cpu_op/piece_split.h"

namespace cpu_op {

// The most pieces one Chunk may make: each piece is an output of the layer
// with a shape of its own, and pieces past the axis extent are empty outputs
// that still cost a shape each, so the count is bounded before any shape is
// made.
constexpr long kMaxChunkPieces = 65536;

struct ChunkPieces {
  static bool Derive(const std::unordered_map<std::string, Value>& attrs, const std::string& name, long extent,
                     std::vector<long>* pieces) {
    long num = 0;
    if (!ReadAttribute(attrs, "num", &num)) return false;
    if (num <= 0) {
      std::printf("%s : chunk count %ld must be 1 or more!\n", name.c_str(), num);
      return false;
    }
    if (num > kMaxChunkPieces) {
      std::printf("%s : chunk count %ld is above %ld, the most outputs one layer can take!\n", name.c_str(), num,
                  kMaxChunkPieces);
      return false;
    }
    const long q = extent / num, rem = extent % num;
    pieces->reserve(static_cast<size_t>(num));
    for (long i = 0; i < num; ++i) pieces->push_back(i < rem ? q + 1 : q);
    return true;
  }
};

template <typename T>
using ChunkOpPlugin = PieceSplitOpPlugin<T, ChunkPieces>;

}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Chunk, ChunkOpPlugin, ZN_TYPES_EIGHT, float)
