// Tile: the whole input repeated along each dimension by the counts of the
// attribute "repeats", aligned at the last dimension.
#include "cpu_op/ExpandHelper.h"

namespace cpu_op {
template <typename T>
using TileOpPlugin = BroadcastOpPlugin<T, BroadcastFamily::kTile>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Tile, TileOpPlugin, ZN_TYPES_EIGHT, float)
