// DynExpand: input 0 broadcast to the shape held in input 1 (int16, int32 or
// int64 elements, read flat), under Expand's shape rule.
#include "cpu_op/ExpandHelper.h"

namespace cpu_op {
template <typename T>
using DynExpandOpPlugin = BroadcastOpPlugin<T, BroadcastFamily::kDynExpand>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(DynExpand, DynExpandOpPlugin, ZN_TYPES_EIGHT, float)
