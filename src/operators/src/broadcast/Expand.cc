// Expand: input 0 broadcast to the shape of the attribute "size" (-1 keeps
// the input's size), aligned at the last dimension.
#include "cpu_op/ExpandHelper.h"

namespace cpu_op {
template <typename T>
using ExpandOpPlugin = BroadcastOpPlugin<T, BroadcastFamily::kExpand>;
}  // namespace cpu_op

ZN_REGISTER_OP_FAMILY(Expand, ExpandOpPlugin, ZN_TYPES_EIGHT, float)
