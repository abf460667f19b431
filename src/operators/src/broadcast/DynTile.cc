// DynTile: Tile with the counts held in input 1 (int16, int32 or int64
// elements, read flat).
#include "cpu_op/ExpandHelper.h"

namespace cpu_op {
template <typename T>
using DynTileOpPlugin = BroadcastOpPlugin<T, BroadcastFamily::kDynTile>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(DynTile, DynTileOpPlugin, ZN_TYPES_EIGHT, float)
